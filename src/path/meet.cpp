#include "path/meet.hpp"

#include <algorithm>

namespace wux::path {

namespace {
// The sub-punches never end by themselves: Meet decides when it is done.
constexpr auto kForever = std::chrono::hours(24);
}

Meet::Meet(std::vector<AddrPort> direct, const nat::ProbeAuth& auth, SendFunc send, MeetTimes t)
    : direct_(std::move(direct)), auth_(auth), send_(std::move(send)), t_(t) {}

void Meet::Start(TimePoint now) {
  start_ = now;
  relayAt_ = now + t_.headStart;
  auto nonce = nat::newProbeNonce();
  sock_ = std::make_unique<nat::Puncher>(
      direct_, nonce ? *nonce : nat::probeNonce{},
      [this](Bytes d, const AddrPort& to) { send_(legOf(to), d, to); }, auth_);
  sock_->SetLinger(kForever);
  sock_->Start(now);
}

Leg Meet::legOf(const AddrPort& a) const { return relays_.count(a) ? Leg::RelayPeer : Leg::Direct; }

void Meet::SetPeerRelays(const std::vector<AddrPort>& relays, TimePoint now) {
  for (const auto& r : relays) relays_.insert(r);
  if (relayStarted_ && sock_) sock_->AddTargets(relays);
  judge(now);
}

void Meet::EnableOwnRelay(TimePoint now) {
  ownWanted_ = true;
  if (relayStarted_) startRelayLegs(now);
}

void Meet::startRelayLegs(TimePoint now) {
  relayStarted_ = true;
  sock_->AddTargets(std::vector<AddrPort>(relays_.begin(), relays_.end()));
  if (ownWanted_) startOwn(now);
}

// A relay on the internet cannot reach the peer's private or local
// addresses; asking it to (coturn answers with an unreachable network on
// its relay socket) only costs permissions.
std::vector<AddrPort> Meet::relayable() const {
  std::vector<AddrPort> out;
  for (const auto& t : direct_) {
    const Addr a = t.addr().Unmap();
    if (a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsUnspecified()) continue;
    out.push_back(t);
  }
  return out;
}

void Meet::startOwn(TimePoint now) {
  if (!own_) {
    auto nonce = nat::newProbeNonce();
    own_ = std::make_unique<nat::Puncher>(
        relayable(), nonce ? *nonce : nat::probeNonce{},
        [this](Bytes d, const AddrPort& to) { send_(Leg::RelayOwn, d, to); }, auth_);
    own_->SetLinger(kForever);
    own_->Start(now);
  }
}

bool Meet::Receive(const AddrPort& from, Bytes data, TimePoint now) {
  if (!sock_ || !nat::isPunchDatagram(data)) return false;
  if (!done_) {
    sock_->Receive(from, data, now);
    judge(now);
  }
  return true;
}

bool Meet::ReceiveRelayed(const AddrPort& peer, Bytes data, TimePoint now) {
  if (!nat::isPunchDatagram(data)) return false;
  if (done_) return true;
  // A probe through our allocation before our own leg started: the peer is
  // already there, so that leg starts now.
  ownWanted_ = true;
  startOwn(now);
  own_->Receive(peer, data, now);
  judge(now);
  return true;
}

void Meet::Advance(TimePoint now) {
  if (done_ || !sock_) return;
  if (!relayStarted_ && now >= relayAt_) startRelayLegs(now);
  sock_->Advance(now);
  if (own_) own_->Advance(now);
  judge(now);
}

// Picks the best answered path: any direct one beats the relays. A direct
// answer ends the punch after the linger, a relayed one after the grace
// window (or earlier when a direct one turns up). Among relayed paths the
// one through the provider's allocation is preferred, so that both sides
// tend to pick the same relay (either works: both are accepted).
void Meet::judge(TimePoint now) {
  if (done_) return;
  std::optional<Path> direct, relayPeer, relayOwn;
  for (const auto& a : sock_->Answered()) {
    const Leg l = legOf(a);
    if (l == Leg::Direct && !direct) direct = Path{l, a};
    if (l == Leg::RelayPeer && !relayPeer) relayPeer = Path{l, a};
  }
  if (own_ && own_->Confirmed()) relayOwn = Path{Leg::RelayOwn, *own_->Confirmed()};
  if (direct && (!best_ || best_->relayed())) {
    best_ = direct;
    decideAt_ = now + t_.linger;
  } else if (!best_ || best_->relayed()) {
    const bool provider = auth_.Role == nat::ProbeRole::Provider;
    auto preferred = provider ? relayOwn : relayPeer;
    auto other = provider ? relayPeer : relayOwn;
    if (!best_ && (preferred || other)) decideAt_ = now + std::max(t_.grace, t_.linger);
    if (preferred) best_ = preferred;
    else if (!best_ && other) best_ = other;
  }
  if (decideAt_ && now >= *decideAt_) {
    chosen_ = best_;
    done_ = true;
  }
}

std::optional<TimePoint> Meet::NextWake() const {
  if (done_ || !sock_) return std::nullopt;
  std::optional<TimePoint> w = sock_->NextWake();
  auto earlier = [&](std::optional<TimePoint> t) {
    if (t && (!w || *t < *w)) w = t;
  };
  if (own_) earlier(own_->NextWake());
  if (!relayStarted_) earlier(relayAt_);
  earlier(decideAt_);
  return w;
}

std::vector<Path> Meet::Answered() const {
  std::vector<Path> out;
  if (sock_)
    for (const auto& a : sock_->Answered()) out.push_back({legOf(a), a});
  if (own_)
    for (const auto& a : own_->Answered()) out.push_back({Leg::RelayOwn, a});
  return out;
}

size_t Meet::Targets() const { return (sock_ ? sock_->Targets() : 0) + (own_ ? own_->Targets() : 0); }
size_t Meet::ProbedBy() const { return (sock_ ? sock_->ProbedBy() : 0) + (own_ ? own_->ProbedBy() : 0); }

}  // namespace wux::path
