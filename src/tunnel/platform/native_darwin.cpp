// The native backends of a macOS build (chosen in CMake).
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

Backends& nativeBackends() {
  static Backends b = newDarwinBackends(defaultRunner());
  return b;
}

}  // namespace wux::tunnel
