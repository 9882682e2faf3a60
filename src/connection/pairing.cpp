#include "connection/pairing.hpp"

#include <algorithm>

#include "nat/punch.hpp"
#include "nat/stun.hpp"

namespace wux::connection {

namespace {

// The tunnel's MTU on a relayed path: 1380 + 32 (WireGuard) + 36 (a Send
// indication, more than ChannelData's 4) + 28 (IPv4, UDP) stays below 1500.
constexpr int kRelayedMTU = 1380;
// On a direct IPv6 path: the default 1420 less the 20 bytes by which the
// IPv6 header is longer than IPv4's.
constexpr int kIPv6PathMTU = 1400;

// The host part of a URL: "https://host:port/x" → "host:port" (the
// scheme's port when none is given); "" when it has none.
std::string urlHostPort(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  const size_t close = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) return rest;
  return rest + (url.starts_with("https") ? ":443" : ":80");
}

}  // namespace

Servers ResolveServers(const Context& ctx, const std::vector<std::string>& stun, const std::string& rendezvousURL) {
  Servers s;
  auto add = [&](const Addr& a) {
    if (std::find(s.pins.begin(), s.pins.end(), a) == s.pins.end()) s.pins.push_back(a);
  };
  for (const std::string& entry : stun) {
    auto r = nat::resolveSTUNTargets(ctx, {entry});
    if (r.targets.empty()) {
      s.stun.push_back(entry);
      continue;
    }
    s.stun.push_back(r.targets.front().addr.String());
    add(r.targets.front().addr.addr());
  }
  if (const std::string hp = urlHostPort(rendezvousURL); !hp.empty()) {
    auto r = nat::resolveSTUNTargets(ctx, {hp});
    std::string addrs;
    for (const auto& t : r.targets) {
      add(t.addr.addr());
      const Addr a = t.addr.addr().Unmap();
      addrs += (addrs.empty() ? "" : ",") + (a.Is4() ? a.String() : "[" + a.String() + "]");
    }
    if (!addrs.empty()) s.rendezvous.push_back(hp + ":" + addrs);
  }
  return s;
}

nat::ProbeAuth ProbeAuthOf(const Pairing& p) {
  return {p.keys.ProbeKey, p.role == rendezvous::Role::Provider ? nat::ProbeRole::Provider : nat::ProbeRole::Client};
}

std::vector<nat::Candidate> ToCandidates(const std::vector<std::string>& texts) {
  std::vector<nat::Candidate> out;
  for (const std::string& t : texts) {
    auto ap = ParseAddrPort(t);
    if (!ap) continue;
    out.push_back(nat::Candidate{*ap, nat::CandidateSrflx});
  }
  return out;
}

std::vector<std::string> CandidateStrings(const std::vector<nat::Candidate>& cands) {
  std::vector<std::string> out;
  for (const auto& c : cands) out.push_back(c.Addr.String());
  return out;
}

std::vector<AddrPort> RelayAddrs(const std::vector<std::string>& texts) {
  std::vector<AddrPort> out;
  for (const std::string& t : texts)
    if (auto ap = ParseAddrPort(t); ap && ap->addr().Unmap().Is4()) out.emplace_back(ap->addr().Unmap(), ap->port());
  return out;
}

bool IsOverlay(const Addr& a) { return Prefix(Addr::V4(10, 72, 0, 0), 16).Contains(a.Unmap()); }

std::vector<Addr> PathPins(const path::Path& p, const std::optional<AddrPort>& turn) {
  std::vector<Addr> pins;
  if (p.leg != path::Leg::RelayOwn) pins.push_back(p.peer.addr());
  if (turn && std::find(pins.begin(), pins.end(), turn->addr()) == pins.end()) pins.push_back(turn->addr());
  return pins;
}

int PathMTU(const path::Path& p) {
  if (p.relayed()) return kRelayedMTU;
  return p.peer.addr().Unmap().Is6() ? kIPv6PathMTU : 0;
}

std::vector<Addr> StayPins(const std::vector<Addr>& servers, const std::optional<path::Path>& current,
                           const std::optional<AddrPort>& turn, const std::vector<AddrPort>& probing) {
  std::vector<Addr> pins = servers;
  auto add = [&](const Addr& a, bool privateToo) {
    const Addr u = a.Unmap();
    if (u.Is4() && !IsOverlay(u) && (privateToo || !u.IsPrivate()) && std::find(pins.begin(), pins.end(), u) == pins.end())
      pins.push_back(u);
  };
  // The path's own pins as the bring-up made them; of what a punch
  // probes only public addresses (a private one of our own network is
  // reached without a route).
  if (current)
    for (const Addr& a : PathPins(*current, turn)) add(a, true);
  for (const AddrPort& t : probing) add(t.addr(), false);
  return pins;
}

std::vector<AddrPort> RecoveryTargets(const std::vector<std::string>& own, const std::vector<std::string>& peer) {
  std::vector<Addr> ownNets;
  for (const auto& c : ToCandidates(own))
    if (c.Addr.addr().IsPrivate()) ownNets.push_back(c.Addr.addr());
  auto onOwnNet = [&](const Addr& a) {
    return std::any_of(ownNets.begin(), ownNets.end(), [&](const Addr& o) { return Prefix(o, 24).Masked().Contains(a); });
  };
  std::vector<AddrPort> out;
  for (const AddrPort& t : nat::usableTargets(ToCandidates(peer))) {
    const Addr a = t.addr().Unmap();
    if (IsOverlay(a) || !a.Is4()) continue;
    if (a.IsPrivate() && !onOwnNet(a)) continue;  // behind the peer's NAT: only through the tunnel
    out.push_back(t);
  }
  return out;
}

}  // namespace wux::connection
