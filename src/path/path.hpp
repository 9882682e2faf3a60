// Paths to the peer and the forwarding rules of the path manager, as pure
// values: which datagram goes where. No sockets, no clock; one thread.
//
// A path is one of three legs:
//  - Direct: plain datagrams between our socket and the peer's address;
//  - RelayPeer: plain datagrams to the peer's relayed address (the peer's
//    TURN allocation unwraps them on its side);
//  - RelayOwn: datagrams through our own TURN allocation to the peer's
//    address as our TURN server sees it (we wrap and unwrap).
// The manager sends the tunnel on the current path only; it accepts the
// tunnel from every path that answered a probe in this run (both sides may
// each pick a different relay leg of the same pair, and WireGuard
// authenticates every datagram anyway), and from nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/netip.hpp"

namespace wux::path {

enum class Leg : uint8_t { Direct, RelayPeer, RelayOwn };
std::string String(Leg l);  // "direct", "relay-peer", "relay-own"

struct Path {
  Leg leg = Leg::Direct;
  AddrPort peer;  // see Leg
  bool relayed() const { return leg != Leg::Direct; }
  std::string String() const;
  friend bool operator==(const Path&, const Path&) = default;
};

// Where a datagram goes.
enum class To { Engine, Turn, Receivers, Drop };

// The forwarding table of one run.
class Table {
 public:
  // Paths remembered as accepted at most; the oldest gives way.
  static constexpr size_t kMaxAccepted = 8;

  void SetEnginePort(uint16_t port) { enginePort_ = port; }
  uint16_t enginePort() const { return enginePort_; }
  void SetTurnServer(std::optional<AddrPort> s) { turn_ = s; }
  const std::optional<AddrPort>& turnServer() const { return turn_; }

  // The path the tunnel is sent on from now on (it is accepted too).
  void Use(const Path& p);
  // A path that answered a probe: its tunnel datagrams are accepted.
  void Accept(const Path& p);
  // Forgets every path (the tunnel stops until the next Use).
  void Clear();
  const std::optional<Path>& current() const { return current_; }
  bool Accepted(const Path& p) const;

  // A datagram on the public socket from `from`: the TURN server's go to
  // the TURN client; WireGuard from an accepted Direct or RelayPeer path to
  // the engine, other WireGuard is dropped; the rest (STUN answers,
  // probes) is offered to the receivers.
  To FromPublic(const AddrPort& from, std::span<const uint8_t> d) const;
  // A datagram unwrapped from our own allocation, sent by `peer`.
  To FromRelay(const AddrPort& peer, std::span<const uint8_t> d) const;
  // A datagram on the loopback socket: only WireGuard from the engine's
  // own port goes on, and only while there is a current path.
  bool FromLoopback(const AddrPort& from, std::span<const uint8_t> d) const;

 private:
  uint16_t enginePort_ = 0;
  std::optional<AddrPort> turn_;
  std::optional<Path> current_;
  std::vector<Path> accepted_;
};

}  // namespace wux::path
