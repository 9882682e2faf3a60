// The native backends of a macOS build (chosen in CMake).
#include "tunnel/platform/darwin.hpp"

namespace wux::tunnel {

Backends& nativeBackends() {
  static Backends b = [] {
    Backends n = newDarwinBackends(defaultRunner());
    n.connected = machinePrefixes;
    return n;
  }();
  return b;
}

}  // namespace wux::tunnel
