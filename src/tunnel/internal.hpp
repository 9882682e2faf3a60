// Internal pieces of the tunnel package: configuration rules, the UAPI
// text and its answers, route sets. All pure values in, values out; no
// shared state, any thread. The platforms' own texts are in platform/.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <optional>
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
const Prefix& allIPv6();     // ::/0
const Prefix& uniqueLocal(); // fc00::/7, where the IPv6 overlay lies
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

// Interface names: "utun" or "utun" followed by digits (the message that
// refuses another name is the platform's: Links::CheckName).
bool tunNameOK(const std::string& s);

// The device logger's settings: level 1 errors only, 2 verbose.
struct Logger {
  int level = 1;
  std::string prefix = "wux/wg: ";
};

// uapi
std::string buildUAPI(const Config& c);

// Decimal numbers: the whole text must be one number in range, else nullopt.
std::optional<int64_t> parseInt(std::string_view s);
std::optional<uint64_t> parseUint(std::string_view s);
// The engine's get answer: per-peer counters, and the bound listen port.
Result<std::map<identity::Key, Stats>> parseStats(const std::string& get);
Result<int> parseListenPort(const std::string& get);

// routes
std::vector<Prefix> routesFor(const Config& c);
// Peer endpoints and Config::Pins, when a peer carries all of IPv4.
std::vector<Addr> endpointPins(const Config& c);

struct DefaultRoute {
  Addr gateway;       // absent when the route has no IPv4 gateway
  std::string iface;  // "" when none was found
};

}  // namespace wux::tunnel
