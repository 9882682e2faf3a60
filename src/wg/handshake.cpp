// Handshake and cookie messages: sending initiations, answering them,
// taking responses and cookie replies.
#include <algorithm>
#include <cstring>

#include "wg/peer.hpp"

namespace wux::wg {

namespace {

// The labels are big-endian, so byte order is time order. Equal labels are not "after", which is
// what refuses an exact replay.
bool after(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

std::vector<uint8_t> bytesOf(const auto& arr) { return std::vector<uint8_t>(arr.begin(), arr.end()); }

}  // namespace

// Starts a handshake with peer p or repeats one. A call that is not a retry resets the attempt
// count even if the rate limit below then stops it.
void Core::sendInitiation(size_t p, TimePoint now, bool retry, Output& out) {
  Peer& peer = *peers_[p];
  if (!retry) peer.attempts = 0;
  // One initiation per rekey timeout, retries included.
  if (peer.lastInitiationSent && now - *peer.lastInitiationSent < cfg_.timing.rekeyTimeout) return;
  peer.lastInitiationSent = now;
  // Frees the index of the unanswered initiation while peer.st still holds it, so a late response
  // to that one no longer finds an entry.
  if (peer.initiationSent) dropIndex(peer.st.localIndex);
  clearHandshake(peer);
  PrivateKey eph;
  cfg_.random(eph.data(), eph.size());
  // The same clamping as GeneratePrivate, done here because the bytes come from the configured
  // random source.
  eph.b[0] &= 248;
  eph.b[31] = (eph.b[31] & 127) | 64;
  // The index is reserved first because it travels in the message. A null keypair marks the entry
  // as a handshake still under way, which Receive and onResponse rely on.
  const uint32_t sender = newIndex(Slot{p, nullptr});
  auto m = CreateInitiation(local_, peer.remote, eph, Tai64n(cfg_.wallClock()), sender, peer.st);
  if (!m) {
    dropIndex(sender);
    return;
  }
  peer.initiationSent = true;
  InitiationBytes b = Marshal(*m);
  // The MACs cover the marshalled bytes, so they come last; changing b afterwards would make the
  // peer reject it.
  peer.cookies.AddMacs(b, kInitiationMac1, peer.remote, now);
  peer.retransmit = now + cfg_.timing.rekeyTimeout + jitter();
  authenticatedSent(peer, now);
  send(p, bytesOf(b), out);
}

// Decides whether a handshake message deserves costly key agreement, cheapest test first. The mac1
// check applies at all times; the cookie and the rate limit only under load. On false the reason
// has been counted and a cookie reply may be waiting in out.
bool Core::admit(MutBytes d, size_t mac1Off, uint32_t sender, const AddrPort& from, TimePoint now, Output& out) {
  if (!CheckMac1(d, mac1Off, local_.mac1Key)) {
    ++stats_.badMac1;
    return false;
  }
  if (!load_.Note(now)) return true;
  // Under load: only senders that proved their address get DH work, at a
  // bounded rate; the others get their cookie.
  if (!checker_.CheckMac2(d, mac1Off, from, now)) {
    ++stats_.cookiesSent;
    out.datagrams.push_back(Outgoing{SIZE_MAX, from, bytesOf(checker_.MakeReply(d, mac1Off, sender, from, now))});
    return false;
  }
  // Limited by address without the port, so changing ports does not win a sender more attempts.
  if (!limiter_.Allow(from.addr(), now)) {
    ++stats_.rateLimited;
    return false;
  }
  return true;
}

// Handshake and cookie messages are dealt with here and give no job. A transport message gives an
// OpenJob, which the device runs and hands back to Opened.
std::optional<OpenJob> Core::Receive(MutBytes d, const AddrPort& from, TimePoint now, Output& out) {
  auto type = TypeOf(d);
  if (!type) {
    ++stats_.malformed;
    return std::nullopt;
  }
  switch (*type) {
    case MsgType::Transport: {
      auto h = ParseTransportHeader(d);
      if (!h) break;
      auto it = index_.find(h->receiver);
      // An entry without a keypair is an unfinished handshake and cannot decrypt anything yet.
      if (it == index_.end() || !it->second.kp) {
        ++stats_.noSession;
        return std::nullopt;
      }
      const std::shared_ptr<Keypair>& kp = it->second.kp;
      // The header is not authenticated yet; these tests only spare cipher work. A keypair whose
      // age is exactly rejectAfterTime is already refused. Expired and exhausted sessions share
      // the counter with replays.
      if (now - kp->created >= cfg_.timing.rejectAfterTime || !kp->replay.Check(h->counter) ||
          h->counter >= cfg_.timing.rejectAfterMessages) {
        ++stats_.replayed;
        return std::nullopt;
      }
      // The job shares ownership of the keypair, so it survives until the worker is done even if
      // the session is dropped meanwhile.
      return OpenJob{kp, h->counter, d.data(), d.size(), false};
    }
    case MsgType::Initiation: onInitiation(d, from, now, out); return std::nullopt;
    case MsgType::Response: onResponse(d, from, now, out); return std::nullopt;
    case MsgType::CookieReply: onCookieReply(d, now); return std::nullopt;
  }
  // Reached when a transport header does not parse and the case breaks out.
  ++stats_.malformed;
  return std::nullopt;
}

void Core::onInitiation(MutBytes d, const AddrPort& from, TimePoint now, Output& out) {
  auto m = ParseInitiation(d);
  if (!m) {
    ++stats_.malformed;
    return;
  }
  if (!admit(d, kInitiationMac1, m->sender, from, now, out)) return;
  ++stats_.handshakesConsumed;
  // The sender's static key is encrypted in the message, so the peer is looked up through this
  // callback midway. An unknown key yields null.
  auto c = ConsumeInitiation(local_, *m, [&](const PublicKey& k) -> const Remote* {
    auto it = byKey_.find(k);
    return it == byKey_.end() ? nullptr : &peers_[it->second]->remote;
  });
  if (!c) {
    ++stats_.badHandshakes;
    return;
  }
  // The lookup found this key a moment ago, so at() has an entry.
  const size_t p = byKey_.at(c->remote->pub);
  Peer& peer = *peers_[p];
  // A replayed initiation carries an old timestamp; a flood of fresh ones
  // from the same key is limited too.
  if (!after(c->timestamp, peer.lastTimestamp) ||
      (peer.lastInitiationTaken && now - *peer.lastInitiationTaken < kInitiationMinGap)) {
    ++stats_.badHandshakes;
    return;
  }
  PrivateKey eph;
  cfg_.random(eph.data(), eph.size());
  eph.b[0] &= 248;
  eph.b[31] = (eph.b[31] & 127) | 64;
  const uint32_t sender = newIndex(Slot{p, nullptr});
  auto r = CreateResponse(peer.remote, eph, sender, c->st);
  if (!r) {
    dropIndex(sender);
    ++stats_.badHandshakes;
    return;
  }
  // Recorded only once a response exists, so a failure above does not use up the peer's timestamp.
  peer.lastTimestamp = c->timestamp;
  peer.lastInitiationTaken = now;
  // The answer's session waits in `next` until the initiator uses it; the
  // one before the current is no longer needed.
  dropKeypair(peer.next);
  dropKeypair(peer.prev);
  peer.next = newKeypair(p, c->st, false, now);
  c->st.Clear();
  // The sender has proved its key by now, so its address may be believed. Without roaming it only
  // fills in a missing endpoint.
  if (cfg_.roam || !peer.endpoint.IsValid()) peer.endpoint = from;
  ResponseBytes b = Marshal(*r);
  peer.cookies.AddMacs(b, kResponseMac1, peer.remote, now);
  authenticatedReceived(peer, now);
  sessionDerived(peer, now);
  authenticatedSent(peer, now);
  send(p, bytesOf(b), out);
}

void Core::onResponse(MutBytes d, const AddrPort& from, TimePoint now, Output& out) {
  auto m = ParseResponse(d);
  if (!m) {
    ++stats_.malformed;
    return;
  }
  auto it = index_.find(m->receiver);
  // A keypair here means the handshake is already finished, so a duplicate response is ignored.
  if (it == index_.end() || it->second.kp) return;
  const size_t p = it->second.peer;
  Peer& peer = *peers_[p];
  // The response must answer the latest initiation; these lookups come before admit() because they
  // cost less.
  if (!peer.initiationSent || peer.st.localIndex != m->receiver) return;
  if (!admit(d, kResponseMac1, m->sender, from, now, out)) return;
  ++stats_.handshakesConsumed;
  if (!ConsumeResponse(local_, peer.remote, *m, peer.st)) {
    ++stats_.badHandshakes;
    return;
  }
  // Takes its keys from peer.st, so it must come before clearHandshake.
  auto kp = newKeypair(p, peer.st, true, now);
  clearHandshake(peer);
  // An answered handshake of the peer's that it already uses stays
  // receivable as `prev`; otherwise the current one does.
  if (peer.next) {
    // With sessions prev=P, cur=C, next=N and a new K, this branch leaves prev=N, cur=K and drops
    // P and C. Without N, the other branch leaves prev=C, cur=K and drops P.
    dropKeypair(peer.prev);
    peer.prev = std::move(peer.next);
    dropKeypair(peer.cur);
  } else {
    dropKeypair(peer.prev);
    peer.prev = std::move(peer.cur);
  }
  peer.cur = std::move(kp);
  if (cfg_.roam || !peer.endpoint.IsValid()) peer.endpoint = from;
  authenticatedReceived(peer, now);
  sessionDerived(peer, now);
  handshakeComplete(peer, now);
  peer.stats.rxBytes += d.size();
  out.handshakes.push_back(p);
  // Waiting packets go now; without any, a keepalive confirms the session.
  if (!peer.staged.empty()) {
    // The device takes the staged packets and seals them with the new session. The first message,
    // data or keepalive, is what lets the responder start using its waiting session.
    out.flush.push_back(p);
  } else {
    out.keepalives.push_back(p);
  }
}

// Only stores the cookie for later AddMacs calls; nothing is resent at once, and the next
// handshake message carries it.
void Core::onCookieReply(Bytes d, TimePoint now) {
  auto m = ParseCookieReply(d);
  if (!m) {
    ++stats_.malformed;
    return;
  }
  auto it = index_.find(m->receiver);
  if (it == index_.end()) return;
  // Entries with and without a keypair are both accepted, since our responses can be answered with
  // a cookie too.
  Peer& peer = *peers_[it->second.peer];
  (void)peer.cookies.Consume(*m, peer.remote, now);
}

}  // namespace wux::wg
