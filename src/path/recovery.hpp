// The recovery of a connected run, as a state machine fed with time and
// events (no sockets, no clock of its own; one thread). The driver asks
// Next() what to do, does it on the path manager's socket and reports the
// result back.
//
//   connected ──trigger──▶ recovering: gather → publish → punch ──path──▶ connected
//                              │  (a punch without a path: gather again)
//                              └── time limit (60 s) ──▶ failed
//
// Triggers: the path went dead, the relay the path runs on was lost, a
// local address changed, or the peer published a record with other
// candidates (it moved: gather and publish our own fresh ones too, so that
// both sides punch). A trigger while recovering restarts the gather, never
// the clock: the user has been waiting since the first one. While
// recovering, every newer record of the peer restarts the punch with it
// (PeerRecords() counts them). The old path answering again ends the
// recovery as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.hpp"

namespace wux::path {

class Recovery {
 public:
  enum class Reason { PathDead, RelayLost, AddressChange, PeerMoved };
  enum class State { Connected, Recovering, Failed };
  // What the driver does next. Wait: nothing until Wake() (or an event).
  enum class Step { Hold, Gather, Publish, Punch, Wait, Fail };

  static constexpr Duration kLimit = std::chrono::seconds(60);
  // The pause after a gather or publish that failed (no network yet).
  static constexpr Duration kRetry = std::chrono::seconds(2);

  // A trigger; true when it began a recovery (connected before).
  bool Start(TimePoint now, Reason why);
  // Results of the steps.
  void Gathered(TimePoint now, bool ok);
  void Published(TimePoint now, bool ok);
  // A punch ended: with a path that answered our probe (now in use), or
  // without one.
  void PunchEnded(TimePoint now, bool found);
  // A newer proven record of the peer; moved: its candidates differ from
  // the record in use.
  void PeerRecord(TimePoint now, bool moved);
  // The path in use is heard again.
  void Alive(TimePoint now);

  // What to do at `now`; past the time limit the recovery fails.
  Step Next(TimePoint now);
  // When Next() changes by time alone (a retry or the time limit).
  std::optional<TimePoint> Wake() const;

  State state() const { return state_; }
  bool recovering() const { return state_ == State::Recovering; }
  Reason reason() const { return why_; }
  TimePoint deadline() const { return deadline_; }
  // Newer peer records heard while recovering: a punch started with an
  // older count is stale.
  uint64_t PeerRecords() const { return peerRecords_; }

 private:
  void connected();

  State state_ = State::Connected;
  Reason why_ = Reason::PathDead;
  TimePoint deadline_{};
  bool gather_ = false, publish_ = false;
  std::optional<TimePoint> retryAt_;
  uint64_t peerRecords_ = 0;
};

}  // namespace wux::path
