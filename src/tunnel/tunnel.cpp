// Entry points: Open and EnableExit on the native backend.
#include "tunnel/system.hpp"

// WUX_NATIVE_SYSTEM names the backend factory the build chose.
#ifndef WUX_NATIVE_SYSTEM
#error "the build must define WUX_NATIVE_SYSTEM"
#endif

namespace wux::tunnel {

System& nativeSystem() {
  static std::unique_ptr<System> sys = WUX_NATIVE_SYSTEM(defaultRunner());
  return *sys;
}

Result<std::unique_ptr<Tunnel>> Open(const Config& c) { return openWith(nativeSystem(), c); }

Result<RestoreFunc> EnableExit(const std::string& name) { return EnableExitWith(nativeSystem(), name); }

}  // namespace wux::tunnel
