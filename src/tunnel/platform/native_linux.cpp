// The native backends of a Linux build (chosen in CMake).
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

Backends& nativeBackends() {
  static Backends b = newLinuxBackends(defaultRunner());
  return b;
}

}  // namespace wux::tunnel
