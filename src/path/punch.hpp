// The punch with the relay fallback on a Manager, the one driver of a Meet
// (the meeting's and every recovery round's): the public socket's receivers
// and the relayed ones feed it, a loop timer wakes it, its probes leave
// through the manager (RelayOwn ones through the allocation, with a
// permission for each peer IP). Our own allocation joins as soon as the
// manager reports it. Registered for the object's life; done (if given) is
// called once from a loop callback when the meet is done. One thread.
#pragma once

#include <functional>
#include <set>

#include "base/loop.hpp"
#include "path/manager.hpp"
#include "path/meet.hpp"

namespace wux::path {

class MeetRun {
 public:
  MeetRun(Manager& m, std::vector<AddrPort> direct, const nat::ProbeAuth& auth, std::function<void()> done = nullptr,
          MeetTimes t = {});
  ~MeetRun();
  MeetRun(const MeetRun&) = delete;
  MeetRun& operator=(const MeetRun&) = delete;

  Meet& meet() { return meet_; }
  bool Done() const { return meet_.Done(); }
  // The peer's relayed addresses from its newest record.
  void SetPeerRelays(const std::vector<AddrPort>& relays);
  // When done with a path: the manager uses it and accepts every other
  // path that answered; an allocation that none of them uses is released.
  std::optional<Path> Commit();

 private:
  void send(Leg leg, Bytes d, const AddrPort& to);
  void arm();

  Manager& m_;
  Meet meet_;
  std::set<Addr> permitted_;
  nat::PacketConn::Subscription sub_, relayedSub_, events_;
  Loop::Handle timer_;
  std::function<void()> onDone_;
};

// The punch with relay fallback on the manager until a path is chosen or
// ctx ends; the chosen path is in use when it returns.
Result<Path> PunchWithRelay(const Context& ctx, Manager& m, const std::vector<AddrPort>& direct,
                            const std::vector<AddrPort>& peerRelays, const nat::ProbeAuth& auth);

}  // namespace wux::path
