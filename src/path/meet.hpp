// The punch with a relay fallback, as a state machine fed with time and
// datagrams (no sockets, no clock; one thread).
//
// Direct candidates are probed at once from the public socket. After a head
// start (1 s) the relay legs join: the peer's relayed addresses are probed
// from the public socket too (RelayPeer), and once our own allocation
// exists the peer's candidates are probed through it (RelayOwn). A direct
// path wins; a relayed path that answers first is chosen unless a direct
// one answers within the grace window (500 ms). Only addresses that
// answered our probe are ever chosen, so a relay address that points at a
// third party never is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "nat/punch.hpp"
#include "path/demux.hpp"
#include "path/path.hpp"

namespace wux::path {

struct MeetTimes {
  Duration headStart = std::chrono::milliseconds(1000);
  Duration grace = std::chrono::milliseconds(500);
  Duration linger = nat::kPunchLinger;  // after the chosen path's answer, for the peer's sake
};

class Meet {
 public:
  // RelayOwn datagrams go through our allocation; the others leave the
  // public socket as they are.
  using SendFunc = std::function<void(Leg leg, Bytes data, const AddrPort& to)>;

  Meet(std::vector<AddrPort> direct, const nat::ProbeAuth& auth, SendFunc send, MeetTimes t = {});

  void Start(TimePoint now);
  // The peer's relayed addresses (from its newest record); any time.
  void SetPeerRelays(const std::vector<AddrPort>& relays, TimePoint now);
  // Our allocation exists: the RelayOwn leg may start.
  void EnableOwnRelay(TimePoint now);

  // A datagram on the public socket (not from the TURN server) / one that
  // came through our allocation. True when it was a punch datagram.
  bool Receive(const AddrPort& from, Bytes data, TimePoint now);
  bool ReceiveRelayed(const AddrPort& peer, Bytes data, TimePoint now);
  void Advance(TimePoint now);
  std::optional<TimePoint> NextWake() const;

  bool Done() const { return done_; }
  // The chosen path once Done (nothing when no path answered).
  const std::optional<Path>& Chosen() const { return chosen_; }
  // Every path that answered, the chosen one included.
  std::vector<Path> Answered() const;
  size_t Targets() const;
  size_t ProbedBy() const;

 private:
  void startRelayLegs(TimePoint now);
  void startOwn(TimePoint now);
  std::vector<AddrPort> relayable() const;
  void judge(TimePoint now);
  Leg legOf(const AddrPort& sockAddr) const;

  std::vector<AddrPort> direct_;
  nat::ProbeAuth auth_;
  SendFunc send_;
  MeetTimes t_;
  std::unique_ptr<nat::Puncher> sock_, own_;
  std::set<AddrPort> relays_;
  bool ownWanted_ = false;
  TimePoint start_{}, relayAt_{};
  bool relayStarted_ = false;
  std::optional<Path> best_;
  std::optional<TimePoint> decideAt_;
  std::optional<Path> chosen_;
  bool done_ = false;
};

}  // namespace wux::path
