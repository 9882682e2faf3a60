#include "path/path.hpp"

#include <algorithm>

#include "path/demux.hpp"

namespace wux::path {

std::string String(Leg l) {
  switch (l) {
    case Leg::Direct: return "direct";
    case Leg::RelayPeer: return "relay-peer";
    case Leg::RelayOwn: return "relay-own";
  }
  return "unknown";
}

std::string Path::String() const { return path::String(leg) + " " + peer.String(); }

void Table::Use(const Path& p) {
  Accept(p);
  current_ = p;
}

void Table::Accept(const Path& p) {
  if (Accepted(p)) return;
  if (accepted_.size() >= kMaxAccepted) accepted_.erase(accepted_.begin());
  accepted_.push_back(p);
}

void Table::Clear() {
  current_.reset();
  accepted_.clear();
}

bool Table::Accepted(const Path& p) const { return std::find(accepted_.begin(), accepted_.end(), p) != accepted_.end(); }

To Table::FromPublic(const AddrPort& from, std::span<const uint8_t> d) const {
  if (turn_ && from == *turn_) return To::Turn;
  if (IsWireGuard(d)) {
    if (Accepted({Leg::Direct, from}) || Accepted({Leg::RelayPeer, from})) return To::Engine;
    return To::Drop;
  }
  return To::Receivers;
}

To Table::FromRelay(const AddrPort& peer, std::span<const uint8_t> d) const {
  if (IsWireGuard(d)) return Accepted({Leg::RelayOwn, peer}) ? To::Engine : To::Drop;
  return To::Receivers;
}

bool Table::FromLoopback(const AddrPort& from, std::span<const uint8_t> d) const {
  if (enginePort_ == 0 || !current_) return false;
  if (from.port() != enginePort_ || !from.addr().Unmap().IsLoopback()) return false;
  return IsWireGuard(d);
}

}  // namespace wux::path
