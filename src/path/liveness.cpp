#include "path/liveness.hpp"

#include <algorithm>

namespace wux::path {

void Liveness::Reset(TimePoint now) {
  heard_ = now;
  nextProbe_ = now + t_.quietBeforeProbe;
  dead_ = false;
}

void Liveness::Heard(TimePoint now) {
  if (dead_) return;  // a dead path stays dead until Reset
  heard_ = std::max(heard_, now);
  nextProbe_ = heard_ + t_.quietBeforeProbe;
}

Liveness::Action Liveness::Tick(TimePoint now) {
  if (dead_) return Action::Nothing;
  if (now - heard_ >= t_.deadAfter) {
    dead_ = true;
    return Action::Dead;
  }
  if (now >= nextProbe_) {
    nextProbe_ = now + t_.probeEvery;
    return Action::Probe;
  }
  return Action::Nothing;
}

TimePoint Liveness::Next() const {
  if (dead_) return TimePoint::max();
  return std::min(nextProbe_, heard_ + t_.deadAfter);
}

}  // namespace wux::path
