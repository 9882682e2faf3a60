// Route sets: which prefixes go into the tunnel and which peer endpoints are
// pinned to the physical gateway, plus the parsers of the default route.
#include <algorithm>

#include "base/text.hpp"
#include "tunnel/internal.hpp"

namespace wux::tunnel {

std::vector<Prefix> routesFor(const Config& c) {
  std::vector<Prefix> out;
  auto add = [&](const Prefix& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const PeerConfig& peer : c.Peers) {
    for (const Prefix& p : peer.AllowedIPs) {
      if (!p.IsValid() || !p.addr().Is4()) continue;
      if (p == allIPv4()) {
        add(lowerHalf());
        add(upperHalf());
      } else if (!(p.addr() == c.Address.addr())) {
        add(p);
      }
    }
  }
  return out;
}

std::vector<Addr> endpointPins(const Config& c) {
  std::vector<Addr> out;
  for (const PeerConfig& peer : c.Peers) {
    bool carriesAll = std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), allIPv4()) !=
                      peer.AllowedIPs.end();
    if (!carriesAll || !peer.Endpoint.IsValid()) continue;
    Addr a = peer.Endpoint.addr().Unmap();
    if (a.Is4() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::array<std::string, 2> routeTarget(const Prefix& p) {
  if (p.Bits() == 32) return {"-host", p.addr().String()};
  return {"-net", p.String()};
}

DefaultRoute parseRouteGet(std::string_view text) {
  DefaultRoute r;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view val = TrimSpace(line.substr(colon + 1));
    if (key == "gateway") {
      auto a = ParseAddr(val);
      if (a && a->Is4()) r.gateway = *a;
    } else if (key == "interface") {
      r.iface = std::string(val);
    }
  }
  return r;
}

// Lines look like "default via 192.168.1.1 dev eth0 proto dhcp metric 100"
// or "default dev wg0 scope link"; the kernel lists the preferred one first.
DefaultRoute parseIPRouteDefault(std::string_view text) {
  for (const std::string& raw : Split(text, '\n')) {
    std::vector<std::string> f;
    for (const std::string& w : Split(TrimSpace(raw), ' '))
      if (!w.empty()) f.push_back(w);
    if (f.empty() || f[0] != "default") continue;
    DefaultRoute r;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") {
        auto a = ParseAddr(f[i + 1]);
        if (a && a->Is4()) r.gateway = *a;
      } else if (f[i] == "dev") {
        r.iface = f[i + 1];
      }
    }
    return r;
  }
  return {};
}

}  // namespace wux::tunnel
