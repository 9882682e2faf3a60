#include "nat/turn.hpp"

#include <algorithm>

// Permissions, channels and the tunnel datagrams that use them.
namespace wux::nat {

Result<std::optional<TurnPacket>> TurnClient::onChannelData(Bytes d) {
  auto cd = DecodeChannelData(d);
  if (!cd) return cd.error();
  if (state_ == TurnState::Allocated) {
    // A channel counts from the moment we asked for it: the server may
    // relay on it before its answer reaches us.
    for (const auto& c : channels_) {
      if (c.number == cd->Channel) return std::optional<TurnPacket>(TurnPacket{c.peer, cd->Payload});
    }
  }
  return Errorf("{}: 通道 0x{:04x} 没有绑定", W(ErrTurnStray), cd->Channel);
}

void TurnClient::requestPermission(TimePoint now, Permission& p) {
  p.inFlight = true;
  if (Error e = startTx(now, Transaction{.purpose = Purpose::Permission, .peerIP = p.ip})) fail(e);
}

void TurnClient::requestChannel(TimePoint now, Channel& c) {
  c.inFlight = true;
  Transaction tx{.purpose = Purpose::Channel, .peerIP = c.peer.addr(), .peer = c.peer, .channel = c.number};
  if (Error e = startTx(now, std::move(tx))) fail(e);
}

Error TurnClient::Permit(TimePoint now, const Addr& peer) {
  if (state_ != TurnState::Allocated) return ErrTurnNotReady;
  Addr ip = peer.Unmap();
  if (!ip.IsValid() || ip.Is4() != relayed_.addr().Is4()) {
    return Errorf("{}: {} 与中继地址 {} 不是同一地址族", W(ErrTurnPeerRefused), ip, relayed_);
  }
  for (const auto& p : perms_) {
    if (p.ip == ip) return {};
  }
  if (perms_.size() >= kTurnMaxPeers) return Errorf("{}: 最多 {} 个", W(ErrTurnLimit), kTurnMaxPeers);
  perms_.push_back(Permission{.ip = ip});
  requestPermission(now, perms_.back());
  return {};
}

Error TurnClient::Bind(TimePoint now, const AddrPort& peerIn) {
  AddrPort peer(peerIn.addr().Unmap(), peerIn.port());
  if (Error e = Permit(now, peer.addr())) return e;
  if (peer.port() == 0) return Errorf("{}: {} 没有端口", W(ErrTurnPeerRefused), peer);
  for (const auto& c : channels_) {
    if (c.peer == peer) return {};
  }
  if (channels_.size() >= kTurnMaxPeers || nextChannel_ > kTurnLastChannel) {
    return Errorf("{}: 通道已用完", W(ErrTurnLimit));
  }
  channels_.push_back(Channel{.peer = peer, .number = nextChannel_++});
  requestChannel(now, channels_.back());
  return {};
}

void TurnClient::Forget(const Addr& peer) {
  Addr ip = peer.Unmap();
  std::erase_if(perms_, [&](const Permission& p) { return p.ip == ip; });
  std::erase_if(channels_, [&](const Channel& c) { return c.peer.addr() == ip; });
  std::erase_if(txs_, [&](const Transaction& t) {
    return (t.purpose == Purpose::Permission || t.purpose == Purpose::Channel) && t.peerIP == ip;
  });
}

void TurnClient::dropPeer(const Addr& ip, const AddrPort& channelPeer, Error why) {
  if (channelPeer.IsValid()) {
    std::erase_if(channels_, [&](const Channel& c) { return c.peer == channelPeer; });
    std::erase_if(txs_, [&](const Transaction& t) { return t.purpose == Purpose::Channel && t.peer == channelPeer; });
  } else {
    Forget(ip);
  }
  emit({.Type = TurnEventType::PeerRefused, .PeerIP = ip, .Peer = channelPeer, .Err = std::move(why)});
}

Error TurnClient::Wrap(const AddrPort& peerIn, Bytes payload, std::vector<uint8_t>& out) const {
  if (state_ != TurnState::Allocated) return ErrTurnNotReady;
  AddrPort peer(peerIn.addr().Unmap(), peerIn.port());
  for (const auto& c : channels_) {
    if (c.bound && c.peer == peer) return EncodeChannelData(c.number, payload, out);
  }
  bool permitted = std::any_of(perms_.begin(), perms_.end(), [&](const Permission& p) { return p.ip == peer.addr(); });
  if (!permitted) return Errorf("{}: {}", W(ErrTurnNoPermission), peer);
  // Header, XOR-PEER-ADDRESS and the DATA attribute's header and padding.
  size_t size = 20 + 4 + (peer.addr().Is4() ? 8 : 20) + 4 + ((payload.size() + 3) & ~size_t{3});
  if (size > kTurnMaxDatagram) return Errorf("{}: {} 字节", W(ErrTurnTooLarge), payload.size());
  auto id = NewTurnTxID();
  if (!id) return id.error();
  out = TurnEncoder(kTurnSend, TurnClass::Indication, *id)
            .AddXorAddress(kTurnAttrXorPeerAddress, peer)
            .Add(kTurnAttrData, payload)
            .Finish();
  return {};
}

}  // namespace wux::nat
