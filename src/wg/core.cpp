// The core's peers, indices, sessions and timers; handshake messages are
// in handshake.cpp, data in transport.cpp.
#include <algorithm>
#include <cstring>

#include "wg/peer.hpp"

namespace wux::wg {

namespace {

void minOf(std::optional<TimePoint>& acc, const std::optional<TimePoint>& t) {
  if (t && (!acc || *t < *acc)) acc = t;
}

bool due(std::optional<TimePoint>& t, TimePoint now) {
  if (!t || *t > now) return false;
  t.reset();
  return true;
}

}  // namespace

Core::Core(Config cfg)
    : cfg_(std::move(cfg)),
      local_(Local::From(cfg_.privateKey)),
      checker_(local_, cfg_.random ? cfg_.random : RandomFunc(RandomBytes)) {
  if (!cfg_.random) cfg_.random = RandomBytes;
  if (!cfg_.wallClock) cfg_.wallClock = [] { return std::chrono::system_clock::now(); };
  cfg_.privateKey.Clear();
  for (PeerConfig& pc : cfg_.peers) {
    auto peer = std::make_unique<Peer>();
    peer->remote = Remote::From(local_, pc.publicKey, pc.presharedKey);
    pc.presharedKey.Clear();
    peer->cfg = pc;
    peer->endpoint = pc.endpoint;
    byKey_.emplace(pc.publicKey, peers_.size());
    peers_.push_back(std::move(peer));
  }
  cfg_.peers.clear();
}

Core::~Core() = default;

const PublicKey& Core::PeerKey(size_t p) const { return peers_.at(p)->remote.pub; }
const AddrPort& Core::Endpoint(size_t p) const { return peers_.at(p)->endpoint; }
void Core::SetEndpoint(size_t p, const AddrPort& a) { peers_.at(p)->endpoint = a; }
PeerStats Core::Stats(size_t p) const { return peers_.at(p)->stats; }

uint32_t Core::newIndex(const Slot& s) {
  for (;;) {
    uint32_t i = 0;
    cfg_.random(&i, sizeof i);
    if (i != 0 && index_.emplace(i, s).second) return i;
  }
}

void Core::dropIndex(uint32_t i) {
  if (i) index_.erase(i);
}

void Core::dropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  dropIndex(kp->localIndex);
  // Jobs still running on it keep it alive; the keys are wiped with it.
  kp.reset();
}

std::shared_ptr<Keypair> Core::newKeypair(size_t p, const HandshakeState& st, bool initiator, TimePoint now) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = DeriveSession(st, initiator);
  kp->created = now;
  kp->initiator = initiator;
  kp->localIndex = st.localIndex;
  kp->remoteIndex = st.remoteIndex;
  kp->peer = p;
  index_[st.localIndex] = Slot{p, kp};
  return kp;
}

void Core::clearHandshake(Peer& peer) {
  peer.initiationSent = false;
  peer.st.Clear();
}

void Core::zeroKeys(Peer& peer) {
  dropKeypair(peer.prev);
  dropKeypair(peer.cur);
  dropKeypair(peer.next);
  if (peer.initiationSent) dropIndex(peer.st.localIndex);
  clearHandshake(peer);
}

std::optional<IPInfo> ParseIP(Bytes p) {
  if (p.empty()) return std::nullopt;
  IPInfo info;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20 || (p[0] & 0x0f) < 5) return std::nullopt;
      info.totalLen = size_t{p[2]} << 8 | p[3];
      info.src = Addr::V4({p[12], p[13], p[14], p[15]});
      info.dst = Addr::V4({p[16], p[17], p[18], p[19]});
      return info;
    }
    case 6: {
      if (p.size() < 40) return std::nullopt;
      info.totalLen = 40 + (size_t{p[4]} << 8 | p[5]);
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), p.data() + 8, 16);
      info.src = Addr::V6(a);
      std::memcpy(a.data(), p.data() + 24, 16);
      info.dst = Addr::V6(a);
      return info;
    }
    default: return std::nullopt;
  }
}

std::optional<size_t> Core::lookup(const Addr& a) const {
  std::optional<size_t> best;
  int bestBits = -1;
  for (size_t i = 0; i < peers_.size(); ++i) {
    for (const Prefix& pf : peers_[i]->cfg.allowedIPs) {
      if (pf.Bits() > bestBits && pf.Contains(a)) {
        best = i;
        bestBits = pf.Bits();
      }
    }
  }
  return best;
}

std::optional<size_t> Core::Route(Bytes ipPacket) const {
  auto ip = ParseIP(ipPacket);
  if (!ip) return std::nullopt;
  return lookup(ip->dst);
}

void Core::Stage(size_t p, Bytes packet) {
  Peer& peer = *peers_.at(p);
  if (peer.staged.size() >= kMaxStaged) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

std::deque<std::vector<uint8_t>> Core::TakeStaged(size_t p) {
  std::deque<std::vector<uint8_t>> out;
  out.swap(peers_.at(p)->staged);
  return out;
}

void Core::send(size_t p, std::vector<uint8_t> data, Output& out) {
  Peer& peer = *peers_[p];
  if (!peer.endpoint.IsValid()) return;
  peer.stats.txBytes += data.size();
  out.datagrams.push_back(Outgoing{p, peer.endpoint, std::move(data)});
}

Duration Core::jitter() {
  uint32_t r = 0;
  cfg_.random(&r, sizeof r);
  const auto range = std::chrono::duration_cast<std::chrono::microseconds>(kRetransmitJitter).count();
  return std::chrono::microseconds(r % static_cast<uint32_t>(range));
}

// Timer events, after the paper's timer rules.

void Core::authenticatedReceived(Peer& peer, TimePoint now) {
  peer.newHandshake.reset();
  if (peer.cfg.keepalive.count() > 0) peer.persistent = now + peer.cfg.keepalive;
}

void Core::authenticatedSent(Peer& peer, TimePoint now) {
  peer.sendKeepalive.reset();
  if (peer.cfg.keepalive.count() > 0) peer.persistent = now + peer.cfg.keepalive;
}

void Core::dataSent(Peer& peer, TimePoint now) {
  if (!peer.newHandshake) peer.newHandshake = now + cfg_.timing.keepaliveTimeout + cfg_.timing.rekeyTimeout;
}

void Core::dataReceived(Peer& peer, TimePoint now) {
  if (!peer.sendKeepalive) {
    peer.sendKeepalive = now + cfg_.timing.keepaliveTimeout;
  } else {
    peer.anotherKeepalive = true;
  }
}

void Core::handshakeComplete(Peer& peer, TimePoint now) {
  peer.retransmit.reset();
  peer.attempts = 0;
  peer.lastMinuteSent = false;
  peer.stats.lastHandshake = now;
}

void Core::sessionDerived(Peer& peer, TimePoint now) { peer.zeroKeys = now + 3 * cfg_.timing.rejectAfterTime; }

void Core::Initiate(size_t p, TimePoint now, Output& out) { sendInitiation(p, now, false, out); }

void Core::tickPeer(size_t p, TimePoint now, Output& out) {
  Peer& peer = *peers_[p];
  const Timing& t = cfg_.timing;
  if (due(peer.retransmit, now)) {
    const int maxAttempts = static_cast<int>(t.rekeyAttemptTime / t.rekeyTimeout);
    if (peer.attempts >= maxAttempts) {
      // Given up: what waited is dropped, the keys go after a while.
      peer.staged.clear();
      peer.newHandshake.reset();
      if (peer.initiationSent) dropIndex(peer.st.localIndex);
      clearHandshake(peer);
      if (!peer.zeroKeys) peer.zeroKeys = now + 3 * t.rejectAfterTime;
    } else {
      ++peer.attempts;
      sendInitiation(p, now, true, out);
    }
  }
  if (due(peer.sendKeepalive, now)) {
    out.keepalives.push_back(p);
    if (peer.anotherKeepalive) {
      peer.anotherKeepalive = false;
      peer.sendKeepalive = now + t.keepaliveTimeout;
    }
  }
  // Data went out and nothing came back: the session may be dead.
  if (due(peer.newHandshake, now)) sendInitiation(p, now, false, out);
  if (due(peer.zeroKeys, now)) zeroKeys(peer);
  if (due(peer.persistent, now) && peer.cfg.keepalive.count() > 0) out.keepalives.push_back(p);
}

void Core::Tick(TimePoint now, Output& out) {
  for (size_t p = 0; p < peers_.size(); ++p) tickPeer(p, now, out);
}

std::optional<TimePoint> Core::NextWake() const {
  std::optional<TimePoint> next;
  for (const auto& peer : peers_) {
    minOf(next, peer->retransmit);
    minOf(next, peer->sendKeepalive);
    minOf(next, peer->newHandshake);
    minOf(next, peer->zeroKeys);
    minOf(next, peer->persistent);
  }
  return next;
}

}  // namespace wux::wg
