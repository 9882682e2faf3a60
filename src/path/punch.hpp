// Runs a Meet on a Manager: the public socket's receivers and the relayed
// ones feed it, a loop timer wakes it, its probes leave through the
// manager (RelayOwn ones through the allocation, with a permission for each
// peer IP). Registered for the object's life; the caller waits on the loop
// (Loop::Run until Done, or any other wait) meanwhile. One thread.
#pragma once

#include <set>

#include "base/loop.hpp"
#include "path/manager.hpp"
#include "path/meet.hpp"

namespace wux::path {

class MeetRun {
 public:
  MeetRun(Manager& m, std::vector<AddrPort> direct, const nat::ProbeAuth& auth, MeetTimes t = {});
  ~MeetRun();
  MeetRun(const MeetRun&) = delete;
  MeetRun& operator=(const MeetRun&) = delete;

  Meet& meet() { return meet_; }
  bool Done() const { return meet_.Done(); }
  // Call after changing the meet from outside (relays, own allocation).
  void Poke();
  // Called (from a loop callback) once the meet is done, e.g. to end a
  // wait that runs meanwhile.
  void OnDone(std::function<void()> f) { onDone_ = std::move(f); }
  // When done with a path: the manager uses it and accepts every other
  // path that answered; an allocation that none of them uses is released.
  std::optional<Path> Commit();

 private:
  void send(Leg leg, Bytes d, const AddrPort& to);
  void arm();

  Manager& m_;
  Meet meet_;
  std::set<Addr> permitted_;
  nat::PacketConn::Subscription sub_, relayedSub_;
  Loop::Handle timer_;
  std::function<void()> onDone_;
};

// The punch with relay fallback on the manager until a path is chosen or
// ctx ends; the chosen path is in use when it returns.
Result<Path> PunchWithRelay(const Context& ctx, Manager& m, const std::vector<AddrPort>& direct,
                            const std::vector<AddrPort>& peerRelays, const nat::ProbeAuth& auth);

}  // namespace wux::path
