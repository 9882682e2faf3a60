// The native backends of a Linux build (chosen in CMake).
#include "tunnel/platform/linux.hpp"

namespace wux::tunnel {

Backends& nativeBackends() {
  static Backends b = [] {
    Backends n = newLinuxBackends(defaultRunner());
    n.connected = machinePrefixes;
    return n;
  }();
  return b;
}

}  // namespace wux::tunnel
