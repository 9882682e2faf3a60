#include "path/recovery.hpp"

#include <algorithm>

namespace wux::path {

bool Recovery::Start(TimePoint now, Reason why) {
  if (state_ == State::Failed) return false;
  gather_ = publish_ = true;
  retryAt_.reset();
  if (state_ == State::Recovering) return false;
  state_ = State::Recovering;
  why_ = why;
  deadline_ = now + kLimit;
  return true;
}

void Recovery::Gathered(TimePoint now, bool ok) {
  if (state_ != State::Recovering) return;
  if (!ok) {
    retryAt_ = now + kRetry;
    return;
  }
  gather_ = false;
  publish_ = true;
}

void Recovery::Published(TimePoint now, bool ok) {
  if (state_ != State::Recovering) return;
  // Failed or not, punch: the peer may still reach us at what it knows,
  // and a punch without a path starts a new round that publishes again.
  publish_ = false;
  (void)now;
  (void)ok;
}

void Recovery::PunchEnded(TimePoint now, bool found) {
  if (state_ != State::Recovering) return;
  if (found) {
    connected();
    return;
  }
  // Our own address may have moved again meanwhile: a new round.
  gather_ = publish_ = true;
  (void)now;
}

void Recovery::PeerRecord(TimePoint now, bool moved) {
  if (state_ == State::Connected) {
    if (moved) Start(now, Reason::PeerMoved);
    return;
  }
  if (state_ == State::Recovering) ++peerRecords_;
}

void Recovery::Alive(TimePoint now) {
  if (state_ == State::Recovering) connected();
  (void)now;
}

void Recovery::connected() {
  state_ = State::Connected;
  gather_ = publish_ = false;
  retryAt_.reset();
}

Recovery::Step Recovery::Next(TimePoint now) {
  switch (state_) {
    case State::Connected: return Step::Hold;
    case State::Failed: return Step::Fail;
    case State::Recovering: break;
  }
  if (now >= deadline_) {
    state_ = State::Failed;
    return Step::Fail;
  }
  if (retryAt_ && now < *retryAt_) return Step::Wait;
  retryAt_.reset();
  if (gather_) return Step::Gather;
  if (publish_) return Step::Publish;
  return Step::Punch;
}

std::optional<TimePoint> Recovery::Wake() const {
  if (state_ != State::Recovering) return std::nullopt;
  if (retryAt_) return std::min(*retryAt_, deadline_);
  return deadline_;
}

}  // namespace wux::path
