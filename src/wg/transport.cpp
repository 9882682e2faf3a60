// Transport data: sealing packets for a peer and opening what it sent.
#include <algorithm>
#include <cstring>

#include "wg/peer.hpp"

namespace wux::wg {

void SealJob::Run() const {
  Seal(kp->keys.send, counter, Bytes(msg + kTransportHeader, plainLen), {}, msg + kTransportHeader);
}

void OpenJob::Run() {
  ok = Open(kp->keys.recv, counter, Bytes(msg + kTransportHeader, len - kTransportHeader), {}, msg + kTransportHeader);
}

std::optional<SealJob> Core::PrepareSeal(size_t p, uint8_t* msg, size_t len, TimePoint now, Output& out) {
  Peer& peer = *peers_.at(p);
  const Timing& t = cfg_.timing;
  const std::shared_ptr<Keypair>& kp = peer.cur;
  if (!kp || now - kp->created >= t.rejectAfterTime || kp->sendCounter >= t.rejectAfterMessages) {
    ++stats_.noSession;
    sendInitiation(p, now, false, out);
    return std::nullopt;
  }
  const uint64_t counter = kp->sendCounter++;
  // Padding to a multiple of 16, never beyond the MTU.
  size_t padded = (len + 15) & ~size_t{15};
  padded = std::max(len, std::min(padded, static_cast<size_t>(cfg_.mtu)));
  std::memset(msg + kTransportHeader + len, 0, padded - len);
  PutTransportHeader(msg, kp->remoteIndex, counter);
  SealJob job{kp, counter, msg, padded};
  // The initiator of a session renews it when it is old or worn.
  if (kp->initiator && (now - kp->created >= t.rekeyAfterTime || counter >= t.rekeyAfterMessages))
    sendInitiation(p, now, false, out);
  authenticatedSent(peer, now);
  if (len > 0) dataSent(peer, now);
  peer.stats.txBytes += job.Size();
  return job;
}

Verdict Core::Opened(const OpenJob& job, const AddrPort& from, TimePoint now, Output& out, size_t* ipLen) {
  if (!job.ok) {
    ++stats_.badAuth;
    return Verdict::Drop;
  }
  Keypair& kp = *job.kp;
  const size_t p = kp.peer;
  Peer& peer = *peers_[p];
  if (!kp.replay.Accept(job.counter)) {
    ++stats_.replayed;
    return Verdict::Drop;
  }
  const Timing& t = cfg_.timing;
  if (peer.next.get() == &kp) {
    // The initiator used the session we answered: it is confirmed.
    dropKeypair(peer.prev);
    peer.prev = std::move(peer.cur);
    peer.cur = std::move(peer.next);
    handshakeComplete(peer, now);
    out.handshakes.push_back(p);
    if (!peer.staged.empty()) out.flush.push_back(p);
  } else if (peer.cur.get() == &kp && kp.initiator && !peer.lastMinuteSent &&
             now - kp.created >= t.rejectAfterTime - t.keepaliveTimeout - t.rekeyTimeout) {
    // Our session is about to expire and nothing renewed it yet.
    peer.lastMinuteSent = true;
    sendInitiation(p, now, false, out);
  }
  if (cfg_.roam) peer.endpoint = from;
  authenticatedReceived(peer, now);
  peer.stats.rxBytes += job.len;
  const size_t plainLen = job.PlainLen();
  if (plainLen == 0) return Verdict::Keepalive;
  dataReceived(peer, now);
  auto ip = ParseIP(Bytes(job.Plain(), plainLen));
  const size_t minLen = ip && ip->src.Is4() ? 20 : 40;
  if (!ip || ip->totalLen > plainLen || ip->totalLen < minLen) {
    ++stats_.malformed;
    return Verdict::Drop;
  }
  // A peer may only send from the addresses that route to it.
  if (lookup(ip->src) != p) {
    ++stats_.badSource;
    return Verdict::Drop;
  }
  *ipLen = ip->totalLen;
  return Verdict::Deliver;
}

}  // namespace wux::wg
