#include "turn_fake.hpp"

namespace wux::nat::test {

using std::chrono::seconds;

std::vector<Datagram> FakeTurn::Handle(TimePoint now, Bytes d) {
  if (IsChannelData(d)) {
    channelData(now, d);
    return {};
  }
  auto m = DecodeTurnMessage(d);
  if (!m) return {};
  if (m->Class == TurnClass::Indication) {
    if (m->Method == kTurnSend) indication(now, *m);
    return {};
  }
  if (m->Class != TurnClass::Request) return {};
  ++requests_[m->Method];
  current_ = then_;
  if (!script_.empty()) {
    current_ = script_.front();
    script_.pop_front();
  }
  switch (current_) {
    case Answer::Silent: return {};
    case Answer::Err403: return {error(*m, 403, "Forbidden")};
    case Answer::Err437: return {error(*m, 437, "Allocation Mismatch")};
    case Answer::Err486: return {error(*m, 486, "Allocation Quota Reached")};
    case Answer::Err508: return {error(*m, 508, "Insufficient Capacity")};
    case Answer::Stale:
      nonce_ = "nonce-" + std::to_string(++nonceCounter_);
      return {error(*m, 438, "Stale Nonce", true)};
    case Answer::NoRealm: return {error(*m, 401, "Unauthorized", true)};
    default: break;
  }
  Datagram out = answer(now, *m, d);
  if (current_ == Answer::Truncated) out.resize(out.size() - 4);
  if (current_ == Answer::Oversized) out.insert(out.end(), 4, 0);
  return {out};
}

Datagram FakeTurn::answer(TimePoint now, const TurnMessage& m, Bytes raw) {
  if (!m.Username || m.IntegrityAt == 0) return error(m, 401, "Unauthorized", true);
  if (m.Nonce != nonce_) return error(m, 438, "Stale Nonce", true);
  auto user = users_.find(*m.Username);
  if (user == users_.end()) return error(m, 401, "Unauthorized", true);
  key_ = TurnLongTermKey(user->first, kRealm, user->second);
  if (!CheckTurnIntegrity(raw, m, key_)) return error(m, 401, "Unauthorized", true);
  if (m.Method == kTurnAllocate) return allocate(now, m);
  if (!Allocated(now)) return error(m, 437, "Allocation Mismatch");
  if (*m.Username != allocUser_) return error(m, 441, "Wrong Credentials");
  switch (m.Method) {
    case kTurnRefresh: return refresh(now, m);
    case kTurnCreatePermission: return permit(now, m);
    case kTurnChannelBind: return bindChannel(now, m);
    default: return error(m, 400, "Bad Request");
  }
}

Datagram FakeTurn::allocate(TimePoint now, const TurnMessage& m) {
  // A retransmission of the request that made the allocation gets the
  // same answer again; any other Allocate on this 5-tuple is a mismatch.
  bool retransmit = Allocated(now) && m.ID == allocTx_;
  if (Allocated(now) && !retransmit) return error(m, 437, "Allocation Mismatch");
  if (m.RequestedTransport != kTransportUDP) return error(m, 400, "Bad Request");
  if (!retransmit) {
    allocated_ = true;
    allocTx_ = m.ID;
    allocUser_ = *m.Username;
    expires_ = now + lifetime_;
    relayed_ = AddrPort(kAddr.addr(), static_cast<uint16_t>(49152 + allocations_++));
    perms_.clear();
    channels_.clear();
  }
  TurnEncoder enc(m.Method, TurnClass::Success, m.ID);
  enc.AddXorAddress(kTurnAttrXorRelayedAddress, relayed_)
      .AddU32(kTurnAttrLifetime, static_cast<uint32_t>(lifetime_.count()))
      .AddXorAddress(kTurnAttrXorMappedAddress, kClient)
      .AddText(kTurnAttrSoftware, "fake");
  return success(m, std::move(enc));
}

Datagram FakeTurn::refresh(TimePoint now, const TurnMessage& m) {
  auto lifetime = m.Lifetime ? seconds(std::min<uint32_t>(*m.Lifetime, lifetime_.count())) : lifetime_;
  if (lifetime == seconds(0)) {
    allocated_ = false;
    perms_.clear();
    channels_.clear();
  } else {
    expires_ = now + lifetime;
  }
  TurnEncoder enc(m.Method, TurnClass::Success, m.ID);
  enc.AddU32(kTurnAttrLifetime, static_cast<uint32_t>(lifetime.count()));
  return success(m, std::move(enc));
}

Datagram FakeTurn::permit(TimePoint now, const TurnMessage& m) {
  if (!m.XorPeer) return error(m, 400, "Bad Request");
  perms_[m.XorPeer->addr()] = now + seconds(300);
  return success(m, TurnEncoder(m.Method, TurnClass::Success, m.ID));
}

Datagram FakeTurn::bindChannel(TimePoint now, const TurnMessage& m) {
  if (!m.XorPeer || !m.Channel || *m.Channel < kTurnFirstChannel || *m.Channel > kTurnLastChannel) {
    return error(m, 400, "Bad Request");
  }
  for (const auto& [number, b] : channels_) {
    bool samePeer = b.peer == *m.XorPeer, sameNumber = number == *m.Channel;
    if (samePeer != sameNumber) return error(m, 400, "Bad Request");
  }
  channels_[*m.Channel] = Binding{*m.XorPeer, now + seconds(600)};
  perms_[m.XorPeer->addr()] = now + seconds(300);
  return success(m, TurnEncoder(m.Method, TurnClass::Success, m.ID));
}

Datagram FakeTurn::error(const TurnMessage& m, int code, const std::string& reason, bool challenge) {
  TurnEncoder enc(m.Method, TurnClass::Error, m.ID);
  enc.AddErrorCode(code, reason);
  if (challenge) {
    if (current_ != Answer::NoRealm) enc.AddText(kTurnAttrRealm, kRealm);
    enc.AddText(kTurnAttrNonce, nonce_);
  }
  return enc.Finish();
}

Datagram FakeTurn::success(const TurnMessage&, TurnEncoder enc) {
  if (current_ == Answer::Unsigned) return enc.Finish({}, true);
  return enc.Finish(key_, true);
}

void FakeTurn::indication(TimePoint now, const TurnMessage& m) {
  if (!Allocated(now) || !m.XorPeer || !m.Data || !Permitted(now, m.XorPeer->addr())) return;
  sent_.push_back({*m.XorPeer, Datagram(m.Data->begin(), m.Data->end()), false});
}

void FakeTurn::channelData(TimePoint now, Bytes d) {
  auto cd = DecodeChannelData(d);
  if (!cd || !Allocated(now)) return;
  auto it = channels_.find(cd->Channel);
  if (it == channels_.end() || now >= it->second.expires || !Permitted(now, it->second.peer.addr())) return;
  sent_.push_back({it->second.peer, Datagram(cd->Payload.begin(), cd->Payload.end()), true});
}

Datagram FakeTurn::FromPeer(TimePoint now, const AddrPort& peer, Bytes payload) const {
  for (const auto& [number, b] : channels_) {
    if (b.peer != peer || now >= b.expires) continue;
    // Padded, as a server may send it.
    Datagram out;
    (void)EncodeChannelData(number, payload, out);
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    return out;
  }
  TurnTxID id{9, 9, 9};
  return TurnEncoder(kTurnData, TurnClass::Indication, id)
      .AddXorAddress(kTurnAttrXorPeerAddress, peer)
      .Add(kTurnAttrData, payload)
      .Finish();
}

bool FakeTurn::Permitted(TimePoint now, const Addr& ip) const {
  auto it = perms_.find(ip);
  return Allocated(now) && it != perms_.end() && now < it->second;
}

bool FakeTurn::Bound(TimePoint now, const AddrPort& peer) const {
  for (const auto& [number, b] : channels_) {
    if (b.peer == peer && now < b.expires) return Allocated(now);
  }
  return false;
}

int FakeTurn::Requests(uint16_t method) const {
  auto it = requests_.find(method);
  return it == requests_.end() ? 0 : it->second;
}

}  // namespace wux::nat::test
