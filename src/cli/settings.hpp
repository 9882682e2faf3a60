// The settings wux takes from its environment. Only this file reads the
// environment; the packages get the values.
#pragma once

#include <string>

namespace wux::cli {

// The value of an environment variable, "" when unset.
std::string env(const char* name);
// "1" or "true" (any case).
bool envFlag(const char* name);

struct Settings {
  std::string rendezvous;   // WUX_RENDEZVOUS, else the build's default ("": none)
  std::string token;        // WUX_TOKEN (test mode)
  std::string stunServers;  // WUX_STUN_SERVERS ("" = the built-in list)
  std::string tunName;      // WUX_TUN_NAME ("" = "utun")
  bool wgDebug = false;     // WUX_WG_DEBUG
  bool allowHTTP = false;   // WUX_ALLOW_HTTP: plain http to a rendezvous that is not on loopback
  bool keepIPv6 = false;    // WUX_KEEP_IPV6: leave this machine's IPv6 alone while joined
  bool keepDNS = false;     // WUX_KEEP_DNS: keep this machine's resolver while joined
  std::string allowLAN;     // WUX_ALLOW_LAN as given: "1"/"true" lets friends reach this machine's networks too
  std::string rate;         // WUX_RATE: each friend's cap, bits per second as tc writes them ("" = none)
  std::string quota;        // WUX_QUOTA: each friend's traffic per run ("" = none)
  bool noPortmap = false;   // WUX_NO_PORTMAP: ask the router for no port mapping
  std::string stateDir;     // WUX_STATE_DIR, else the platform's run-time state folder
  std::string persistDir;   // WUX_PERSIST_DIR, else the platform's state folder that outlives a reboot

  static Settings FromEnvironment();
};

}  // namespace wux::cli
