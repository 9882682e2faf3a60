// The manager's TURN allocation: one nat::TurnClient on the public socket,
// fed with the server's datagrams and woken by a loop timer.
#include <cstring>

#include "base/loop.hpp"
#include "path/manager.hpp"

namespace wux::path {

Error Manager::StartRelay(const AddrPort& server, nat::TurnCredentials creds) {
  if (turn_ && turn_->State() != nat::TurnState::Failed && turn_->State() != nat::TurnState::Released)
    return Error("wux: 已经有一个 TURN 分配");
  AddrPort s(server.addr().Unmap(), server.port());
  if (!s.addr().Is4()) return Errorf("wux: TURN 服务器 {} 不是 IPv4 地址", s.String());
  auto c = std::make_unique<nat::TurnClient>(s, std::move(creds));
  if (Error e = c->Start(Clock::now())) return e;
  turn_ = std::move(c);
  table_.SetTurnServer(s);
  pumpTurn();
  return {};
}

void Manager::SetRelayCredentials(nat::TurnCredentials creds) {
  if (!turn_) return;
  turn_->SetCredentials(Clock::now(), std::move(creds));
  pumpTurn();
}

Error Manager::PermitPeer(const Addr& ip) {
  if (!turn_) return nat::ErrTurnNotReady;
  Error e = turn_->Permit(Clock::now(), ip.Unmap());
  pumpTurn();
  return e;
}

std::optional<AddrPort> Manager::Relayed() const {
  if (!turn_ || turn_->State() != nat::TurnState::Allocated) return std::nullopt;
  return turn_->Relayed();
}

nat::TurnState Manager::RelayState() const { return turn_ ? turn_->State() : nat::TurnState::Idle; }

void Manager::ReleaseRelay() {
  if (!turn_) return;
  turn_->Release(Clock::now());
  pumpTurn();
}

Error Manager::SendRelayed(Bytes data, const AddrPort& peer) {
  if (!turn_) return nat::ErrTurnNotReady;
  if (Error e = turn_->Wrap(peer, data, wrapBuf_)) return e;
  sendTurn(wrapBuf_);
  return {};
}

Error Manager::Shutdown(const Context& ctx) {
  Error err;
  if (turn_ && (turn_->State() == nat::TurnState::Allocated || turn_->State() == nat::TurnState::Allocating)) {
    ReleaseRelay();
    auto [limited, release] = WithTimeout(ctx, std::chrono::seconds(4));
    err = Loop::Current().Run(limited, [&] {
      return turn_->State() == nat::TurnState::Released || turn_->State() == nat::TurnState::Failed;
    });
    release();
  }
  table_.Clear();
  liveness_.reset();
  livenessTimer_.Reset();
  pubWatch_.Reset();
  loWatch_.Reset();
  turnTimer_.Reset();
  return err;
}

void Manager::sendTurn(Bytes data) {
  if (auto s = table_.turnServer()) (void)SendTo(data, *s);
}

void Manager::onTurnDatagram(Packet& pkt, std::vector<const Packet*>& toEngine) {
  if (!turn_) return;
  auto got = turn_->HandleDatagram(Clock::now(), pkt.data());
  if (got && *got) {
    const nat::TurnPacket& tp = **got;
    switch (table_.FromRelay(tp.Peer, tp.Payload)) {
      case To::Engine: {
        // The payload lies inside pkt.buf: move it to the front.
        const size_t off = static_cast<size_t>(tp.Payload.data() - pkt.buf.data());
        const size_t len = tp.Payload.size();
        std::memmove(pkt.buf.data(), pkt.buf.data() + off, len);
        pkt.len = len;
        pkt.addr = AddrPort(engineEndpoint_.addr(), table_.enginePort());
        toEngine.push_back(&pkt);
        heard();
        break;
      }
      case To::Receivers:
        if (!deliver(relayedSubs_, tp.Peer, tp.Payload) && nat::isPunchDatagram(tp.Payload))
          onStrayProbe(tp.Peer, tp.Payload, true);
        break;
      default: ++counters_.dropped; break;
    }
  }
  pumpTurn();
}

// Sends what the client wants sent, hands its events on and keeps the
// timer at its next wake-up.
void Manager::pumpTurn() {
  if (!turn_) return;
  while (auto d = turn_->PollTransmit()) sendTurn(*d);
  while (auto ev = turn_->PollEvent()) {
    Event out;
    switch (ev->Type) {
      case nat::TurnEventType::Allocated:
        out = {Event::Type::RelayReady, ev->Relayed, {}};
        break;
      case nat::TurnEventType::Failed:
        out = {Event::Type::RelayFailed, {}, ev->Err};
        break;
      case nat::TurnEventType::NeedCredentials:
        out = {Event::Type::RelayNeedsCredentials, {}, {}};
        break;
      default: continue;
    }
    emit(out);
    if (!turn_) return;
  }
  if (auto at = turn_->PollTimeout()) {
    turnTimer_ = Loop::Current().At(*at, [this] {
      turn_->HandleTimeout(Clock::now());
      pumpTurn();
    });
  } else {
    turnTimer_.Reset();
  }
}

}  // namespace wux::path
