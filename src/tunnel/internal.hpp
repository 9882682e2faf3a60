// Internal pieces of the tunnel package: configuration rules, the UAPI
// text, route sets and the text parsers. All pure values in, values out; no
// shared state, any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/tunnel.hpp"

namespace wux::tunnel {

// Fixed values.
const Prefix& overlayNet();  // 10.72.0.0/16
const Prefix& allIPv4();     // 0.0.0.0/0
const Prefix& lowerHalf();   // 0.0.0.0/1
const Prefix& upperHalf();   // 128.0.0.0/1
inline constexpr int kDefaultMTU = 1420;
inline constexpr int kMinMTU = 1280;
inline constexpr int kMaxMTU = 9000;

// config
Result<Config> normalize(const Config& c);
Error checkOverlayAddr(const Prefix& a);
bool keyIsZero(const identity::Key& k);
std::string keyHex(const identity::Key& k);
std::string shortKey(const identity::Key& k);
std::string prefixList(const std::vector<Prefix>& ps);  // "[a b]"

// Interface names: "utun" or "utun" followed by digits.
Error validateTunName(const std::string& s);
Result<std::string> tunName();  // from WUX_TUN_NAME

// The device logger's settings: level 1 errors only, 2 verbose.
struct Logger {
  int level = 1;
  std::string prefix = "wux/wg: ";
};
Logger newLogger();  // from WUX_WG_DEBUG

// uapi
std::string buildUAPI(const Config& c);

// routes
std::vector<Prefix> routesFor(const Config& c);
std::vector<Addr> endpointPins(const Config& c);
std::array<std::string, 2> routeTarget(const Prefix& p);

struct DefaultRoute {
  Addr gateway;       // absent when the route has no IPv4 gateway
  std::string iface;  // "" when none was found
};
// `route -n get default` output.
DefaultRoute parseRouteGet(std::string_view text);
// `ip -4 route show default` output: the first default line.
DefaultRoute parseIPRouteDefault(std::string_view text);

// exit
std::string pfConf(const std::string& exitIf, const Prefix& overlay, bool anchors);
std::string parsePFToken(std::string_view text);
// The nftables table of one tunnel: named after the interface.
std::string nftTable(const std::string& tun);
std::string nftConf(const std::string& tun, const std::string& exitIf, const Prefix& overlay);

}  // namespace wux::tunnel
