// One peer of the core (internal to core*.cpp).
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "wg/core.hpp"

namespace wux::wg {

struct Core::Peer {
  PeerConfig cfg;
  Remote remote;
  AddrPort endpoint;

  // The handshake we started and wait to be answered.
  bool initiationSent = false;
  HandshakeState st;
  Timestamp lastTimestamp{};  // the greatest initiation timestamp taken from it
  std::optional<TimePoint> lastInitiationTaken;
  std::optional<TimePoint> lastInitiationSent;
  CookieJar cookies;

  // Sessions: the one in use, the one before (still received on) and the
  // one we answered but the initiator has not used yet.
  std::shared_ptr<Keypair> prev, cur, next;

  // Timers (absent: not armed).
  std::optional<TimePoint> retransmit, sendKeepalive, newHandshake, zeroKeys, persistent;
  int attempts = 0;             // retransmissions of the current handshake
  bool anotherKeepalive = false;
  bool lastMinuteSent = false;  // the rekey before the current session expires was asked for

  std::deque<std::vector<uint8_t>> staged;
  PeerStats stats;
};

}  // namespace wux::wg
