// Route sets: which prefixes go into the tunnel and which peer endpoints are
// pinned to the physical gateway. A client's ::/0 gets no route here: the
// joiner's guard routes IPv6 into the tunnel, after pinning the outside
// IPv6 addresses wux itself uses.
#include <algorithm>

#include "tunnel/internal.hpp"

namespace wux::tunnel {

std::vector<Prefix> routesFor(const Config& c) {
  std::vector<Prefix> out;
  auto add = [&](const Prefix& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const PeerConfig& peer : c.Peers) {
    for (const Prefix& p : peer.AllowedIPs) {
      if (!p.IsValid() || p == allIPv6() || p.addr().Is4In6()) continue;
      if (p.addr().Is6() && !c.Address6.IsValid()) continue;  // a tunnel without IPv6
      if (p == allIPv4()) {
        add(lowerHalf());
        add(upperHalf());
      } else if (!(p.addr() == c.Address.addr()) && !(p.addr() == c.Address6.addr())) {
        add(p);
      }
    }
  }
  return out;
}

std::vector<Addr> endpointPins(const Config& c) {
  std::vector<Addr> out;
  auto add = [&](const Addr& raw) {
    Addr a = raw.Unmap();
    // A loopback endpoint is a local forwarder: it needs no pin.
    if (a.Is4() && !a.IsLoopback() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  bool carriesAll = false;
  for (const PeerConfig& peer : c.Peers) {
    if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), allIPv4()) == peer.AllowedIPs.end()) continue;
    carriesAll = true;
    if (peer.Endpoint.IsValid()) add(peer.Endpoint.addr());
  }
  if (carriesAll)
    for (const Addr& a : c.Pins) add(a);
  return out;
}

}  // namespace wux::tunnel
