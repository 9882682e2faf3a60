/*
 * Boils one kernel State down to the Snapshot that is compared and reported. Compute goes over the
 * addresses twice, strictly for the usable addresses and more loosely for the networks, then picks
 * a gateway for each family; addresses and routes find their link by index. Both lists end up
 * sorted without repeats, so a different kernel order of addresses alone does not make two
 * snapshots unequal.
 */
#include "netwatch/state.hpp"

#include <algorithm>

namespace wux::netwatch {

namespace {

const Link* findLink(const State& st, int index) {
  for (const auto& l : st.links)
    if (l.index == index) return &l;
  return nullptr;
}

// A null link, from an index the dump has no link for, counts as unusable.
bool usableLink(const Link* l, const std::vector<std::string>& ignore) {
  if (l == nullptr || !l->up || !l->running || l->loopback) return false;
  return std::find(ignore.begin(), ignore.end(), l->name) == ignore.end();
}

bool usableAddr(const IfAddr& a) {
  const Addr& ip = a.addr;
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast()) return false;
  if (ip.IsLinkLocalUnicast()) return false;
  return !(ip.Is6() && (a.tentative || a.deprecated));
}

std::optional<Gateway> pickGateway(const State& st, bool v6, const std::vector<std::string>& ignore) {
  const DefaultRoute* best = nullptr;
  const Link* bestLink = nullptr;
  for (const auto& r : st.defaults) {
    if (r.v6 != v6 || !r.mainTable || !r.unicast) continue;
    const Link* l = findLink(st, r.oif);
    if (!usableLink(l, ignore)) continue;
    // Strictly less keeps the earlier route on a tie: metrics 100, 50, 50 pick the second.
    if (best == nullptr || r.metric < best->metric) {
      best = &r;
      bestLink = l;
    }
  }
  if (best == nullptr) return std::nullopt;
  return Gateway{best->gateway, bestLink->name};
}

}  // namespace

Snapshot Compute(const State& st, const std::vector<std::string>& ignore) {
  Snapshot s;
  for (const auto& a : st.addrs) {
    if (!usableLink(findLink(st, a.index), ignore) || !usableAddr(a)) continue;
    s.addresses.push_back(a.addr.Unmap().WithZone(""));
  }
  std::sort(s.addresses.begin(), s.addresses.end());
  s.addresses.erase(std::unique(s.addresses.begin(), s.addresses.end()), s.addresses.end());
  for (const auto& a : st.addrs) {
    const Link* l = findLink(st, a.index);
    // Unlike in the first pass, an address whose link is unknown or down still counts.
    if (l && std::find(ignore.begin(), ignore.end(), l->name) != ignore.end()) continue;
    const Addr ip = a.addr.Unmap().WithZone("");
    // An IPv4-mapped length includes the 96 mapping bits: /120 becomes /24. An unknown length (-1)
    // stays negative and is dropped below.
    const int bits = a.addr.Is4In6() ? a.prefixLen - 96 : a.prefixLen;
    if (!ip.IsValid() || bits < 0 || bits > ip.BitLen()) continue;
    // Loopback and link-local networks are the same on every machine and
    // fenced as such; leaving them out keeps a link's carrier (its fe80::
    // address comes and goes with it) from counting as a new network.
    if (ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast() || ip.IsUnspecified()) continue;
    s.prefixes.push_back(Prefix(ip, bits).Masked());
  }
  std::sort(s.prefixes.begin(), s.prefixes.end(), [](const Prefix& x, const Prefix& y) {
    if (x.addr() == y.addr()) return x.Bits() < y.Bits();
    return x.addr() < y.addr();
  });
  s.prefixes.erase(std::unique(s.prefixes.begin(), s.prefixes.end()), s.prefixes.end());
  s.gateway4 = pickGateway(st, false, ignore);
  s.gateway6 = pickGateway(st, true, ignore);
  return s;
}

}  // namespace wux::netwatch
