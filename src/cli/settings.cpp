#include "cli/settings.hpp"

#include <cstdlib>

#include "base/sys.hpp"
#include "base/text.hpp"

#ifndef WUX_DEFAULT_RENDEZVOUS
#define WUX_DEFAULT_RENDEZVOUS ""
#endif

namespace wux::cli {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool envFlag(const char* name) {
  const std::string v = env(name);
  return v == "1" || ToLower(v) == "true";
}

Settings Settings::FromEnvironment() {
  Settings s;
  s.rendezvous = env("WUX_RENDEZVOUS");
  if (s.rendezvous.empty()) s.rendezvous = WUX_DEFAULT_RENDEZVOUS;
  s.token = env("WUX_TOKEN");
  s.stunServers = env("WUX_STUN_SERVERS");
  s.tunName = env("WUX_TUN_NAME");
  s.wgDebug = envFlag("WUX_WG_DEBUG");
  s.allowHTTP = envFlag("WUX_ALLOW_HTTP");
  s.keepIPv6 = envFlag("WUX_KEEP_IPV6");
  s.keepDNS = envFlag("WUX_KEEP_DNS");
  s.allowLAN = std::string(TrimSpace(env("WUX_ALLOW_LAN")));
  s.rate = std::string(TrimSpace(env("WUX_RATE")));
  s.quota = std::string(TrimSpace(env("WUX_QUOTA")));
  s.noPortmap = envFlag("WUX_NO_PORTMAP");
  s.stateDir = env("WUX_STATE_DIR");
  if (s.stateDir.empty()) s.stateDir = sys::RunStateDir();
  s.persistDir = env("WUX_PERSIST_DIR");
  if (s.persistDir.empty()) s.persistDir = sys::PersistStateDir();
  return s;
}

}  // namespace wux::cli
