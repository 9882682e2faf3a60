// The macOS backends (wireguard-go making the utun, ifconfig, route,
// sysctl, pfctl) and the texts they read and write.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "tunnel/system.hpp"

namespace wux::tunnel {

struct DarwinOptions {
  std::string pfConf = "/etc/pf.conf";
  std::string anchors = "/etc/pf.anchors/com.apple";
  std::string engine = "wireguard-go";
  std::string controlDir = "/var/run/wireguard";
};

std::unique_ptr<Links> newDarwinLinks(Runner& r, DarwinOptions o = {});
std::unique_ptr<Routes> newDarwinRoutes(Runner& r);
std::unique_ptr<Exit> newDarwinExit(Runner& r, DarwinOptions o = {});
Backends newDarwinBackends(Runner& r, DarwinOptions o = {});
// The engine-port guard: a pf anchor of its own.
std::unique_ptr<Guard> newDarwinGuard(Runner& r);
std::string pfGuardAnchor(int port);
std::string pfGuardConf(int port);

// `route -n get default` output.
DefaultRoute parseRouteGet(std::string_view text);
// The two route arguments that name a destination: -host ADDR or -net PREFIX.
std::array<std::string, 2> routeTarget(const Prefix& p);
// With v6, a second NAT rule for the IPv6 overlay out of v6.exitIf. With a
// fence, its table and the rules that keep the friends to the internet.
// Always the anchor where each run's rate cap goes ("wux/*").
std::string pfConf(const std::string& exitIf, const Prefix& overlay, bool anchors, const Exit6& v6 = {},
                   const Fence* fence = nullptr);
// The fence's pf table: its name, its entries in pf.conf's list syntax,
// and the pfctl arguments that put a fence's entries in place of the
// loaded ones.
inline constexpr const char* kPfFenceTable = "wux_fence";
std::string pfList(const Fence& f);
std::vector<std::string> pfFenceReplace(const Fence& f);
// The unit of a utun name ("utun7": 7).
std::optional<int> tunUnit(const std::string& tun);
// The rate cap with dummynet: each run's pf anchor ("wux/" and the
// interface's name) holds rules that send each friend's traffic through a
// pipe per direction (pipes: the friends' {in, out} pair each; no
// friends: the whole interface through the first pair), configured with
// dnctl at the cap.
std::string dummynetRules(const std::string& tun, const std::vector<std::pair<int, int>>& pipes,
                          const std::vector<std::vector<Prefix>>& friends);
std::string dnctlBandwidth(uint64_t rate);
// `ifconfig IF inet6`: whether a usable global unicast address is there.
bool hasGlobalIPv6Darwin(std::string_view text);
// The reference token in pfctl's output, or "".
std::string parsePFToken(std::string_view text);
// `pfctl -s info`: whether pf is enabled.
bool pfEnabled(std::string_view info);
// `pfctl -s rules`: whether the filter rules drop some of a tunnel's
// forwarded IPv4 (in on a utun interface, out through exitIf): a block
// that applies to it with no later pass for all of it (or a quick block
// before any such pass).
bool pfBlocksForwarding(std::string_view rules, const std::string& exitIf);

}  // namespace wux::tunnel
