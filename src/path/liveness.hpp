// Is the peer still there? The liveness watch of one path, fed with time
// and with what arrives from the peer; it answers what to do next.
//
// WireGuard's keepalive (25 s) alone would notice a dead path late, so the
// path manager probes when the path has been quiet: after `quietBeforeProbe`
// without anything from the peer it sends a probe every `probeEvery`, and
// after `deadAfter` of silence the path is dead. Pure: no clock of its own,
// no I/O. One thread.
#pragma once

#include <chrono>

#include "base/context.hpp"

namespace wux::path {

struct LivenessTimes {
  Duration quietBeforeProbe = std::chrono::seconds(5);
  Duration probeEvery = std::chrono::seconds(2);
  Duration deadAfter = std::chrono::seconds(15);
};

class Liveness {
 public:
  enum class Action { Nothing, Probe, Dead };

  explicit Liveness(TimePoint now, LivenessTimes t = {}) : t_(t) { Reset(now); }

  // A new path (or a recovered one): the silence counts from now.
  void Reset(TimePoint now);
  // Something authenticated came from the peer over this path.
  void Heard(TimePoint now);
  // What to do at `now`; call it no later than Next().
  Action Tick(TimePoint now);
  // When Tick wants to run next.
  TimePoint Next() const;
  bool dead() const { return dead_; }
  TimePoint lastHeard() const { return heard_; }

 private:
  LivenessTimes t_;
  TimePoint heard_;
  TimePoint nextProbe_;
  bool dead_ = false;
};

}  // namespace wux::path
