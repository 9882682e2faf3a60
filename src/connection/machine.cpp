/*
 * Carries one connection from the search for a peer to its end, with the time and the results of
 * each step passed in by the caller. A result that does not fit the current stage is dropped.
 * Next() first applies expired deadlines, then maps the stage to a step; once connected it defers
 * to rec_, which then also receives the gather, publish and punch results. Wake() must cover the
 * deadlines Next() tests, or a caller sleeping on it would act on them late.
 */
#include "connection/machine.hpp"

#include <algorithm>

namespace wux::connection {

using Reason = path::Recovery::Reason;
using RecStep = path::Recovery::Step;

Machine::Machine(TimePoint now, Duration meetingLimit, Times t) : t_(t), meetingEnd_(now + meetingLimit) {}

void Machine::Begin(TimePoint now) {
  if (stage_ != Stage::Idle) return;
  stage_ = now >= meetingEnd_ ? Stage::Ended : Stage::Gathering;
  if (stage_ == Stage::Ended) ending_ = Ending::AwaitFailed;
}

void Machine::Gathered(TimePoint now, bool ok) {
  // Next() hands out the same Gather step for the meeting and for a recovery, so the stage decides
  // whose result this is.
  if (stage_ == Stage::Connected) return rec_.Gathered(now, ok), report();
  if (stage_ != Stage::Gathering) return;
  if (!ok) return end(Ending::GatherFailed);
  stage_ = Stage::Publishing;
}

void Machine::Published(TimePoint now, bool ok) {
  if (stage_ == Stage::Connected) return rec_.Published(now, ok), report();
  if (stage_ != Stage::Publishing) return;
  if (!ok) return end(Ending::PublishFailed);
  stage_ = Stage::Awaiting;
  reminderAt_ = now + t_.reminder;
  emit(Event::Published);
}

void Machine::PeerRecord(TimePoint now, bool moved) {
  switch (stage_) {
    case Stage::Awaiting:
      // The record may arrive before Next() has noticed the expired limit, so the limit is tested
      // here too.
      if (now >= meetingEnd_) return end(Ending::AwaitFailed);
      stage_ = Stage::Punching;
      reminderAt_.reset();
      // The punch never outlasts the meeting: with the default 30 s punch and a 600 s limit, a
      // peer that appears at 590 s gets 10 s.
      punchEnd_ = std::min(now + t_.punch, meetingEnd_);
      emit(Event::PeerReady);
      return;
    case Stage::Connected:
      rec_.PeerRecord(now, moved);
      return report();
    default:
      return;  // the punch takes newer records itself; later stages do not need them
  }
}

void Machine::AwaitFailed(TimePoint) {
  if (stage_ == Stage::Awaiting) end(Ending::AwaitFailed);
}

void Machine::PunchEnded(TimePoint now, bool found) {
  if (stage_ == Stage::Connected) return rec_.PunchEnded(now, found), report();
  if (stage_ != Stage::Punching) return;
  if (!found) return end(Ending::PunchFailed);
  stage_ = Stage::BringingUp;
  punchEnd_.reset();
  emit(Event::Punched);
}

void Machine::BroughtUp(TimePoint now, bool ok) {
  if (stage_ != Stage::BringingUp) return;
  if (!ok) return end(Ending::BringUpFailed);
  stage_ = Stage::Handshaking;
  handshakeEnd_ = now + t_.handshake;
  // Makes Next() ask for a first check at once, without waiting for CheckDue().
  checkDue_ = true;
}

void Machine::Handshake(TimePoint, bool done) {
  if (stage_ != Stage::Handshaking) return;
  // Cleared even when the handshake is not done, so Next() returns Wait until CheckDue() sets it
  // again; otherwise it would ask for the check on every call.
  checkDue_ = false;
  if (!done) return;
  stage_ = Stage::Connected;
  handshakeEnd_.reset();
}

void Machine::HostConnected(TimePoint, bool ok) {
  if (stage_ != Stage::Connected || connectDone_) return;
  if (!ok) return end(Ending::HostFailed);
  connectDone_ = true;
  emit(Event::Connected);
}

void Machine::Trigger(TimePoint now, Reason why) {
  // No recovery starts before the host's last steps have succeeded.
  if (stage_ != Stage::Connected || !connectDone_) return;
  rec_.Start(now, why);
  report();
}

void Machine::Alive(TimePoint now) {
  if (stage_ != Stage::Connected) return;
  rec_.Alive(now);
  report();
}

void Machine::Stop() {
  // The guard keeps the first ending: a stop after a failure does not overwrite its cause.
  if (stage_ != Stage::Ended) end(Ending::Stopped);
}

void Machine::end(Ending e) {
  stage_ = Stage::Ended;
  ending_ = e;
  // Cleared deadlines keep Wake() from returning a past time for an ended connection.
  reminderAt_.reset();
  punchEnd_.reset();
  handshakeEnd_.reset();
}

// "网络变化…" once when a recovery begins, "已恢复" once when it ends well.
void Machine::report() {
  if (rec_.recovering() && !lostShown_) {
    lostShown_ = true;
    emit(Event::Lost);
  } else if (rec_.state() == path::Recovery::State::Connected && lostShown_) {
    lostShown_ = false;
    emit(Event::Recovered);
  }
}

Machine::Step Machine::Next(TimePoint now) {
  // Runs before the reminder test because end() clears reminderAt_: when both are due, no reminder
  // is queued.
  if (InMeeting() && stage_ != Stage::Idle && now >= meetingEnd_) {
    end(stage_ == Stage::Punching ? Ending::PunchFailed : Ending::AwaitFailed);
  }
  if (reminderAt_ && now >= *reminderAt_) {
    reminderAt_.reset();
    emit(Event::Reminder);
  }
  switch (stage_) {
    case Stage::Idle: return Step::Wait;
    case Stage::Gathering: return Step::Gather;
    case Stage::Publishing: return Step::Publish;
    case Stage::Awaiting: return Step::Await;
    case Stage::Punching:
      if (punchEnd_ && now >= *punchEnd_) {
        end(Ending::PunchFailed);
        return Step::End;
      }
      return Step::Punch;
    case Stage::BringingUp: return Step::BringUp;
    case Stage::Handshaking:
      if (handshakeEnd_ && now >= *handshakeEnd_) {
        end(Ending::NoHandshake);
        return Step::End;
      }
      return checkDue_ ? Step::CheckHandshake : Step::Wait;
    case Stage::Connected: break;
    case Stage::Ended: return Step::End;
  }
  if (!connectDone_) return Step::Connect;
  const RecStep s = rec_.Next(now);
  // Time alone can change the recovery's state inside Next(), so its events are queued here as
  // well.
  report();
  switch (s) {
    case RecStep::Hold: return Step::Hold;
    case RecStep::Gather: return Step::Gather;
    case RecStep::Publish: return Step::Publish;
    case RecStep::Punch: return Step::Punch;
    case RecStep::Wait: return Step::Wait;
    case RecStep::Fail: break;
  }
  end(Ending::Lost);
  return Step::End;
}

std::optional<TimePoint> Machine::StepDeadline() const {
  // Tested before the meeting's limit, which also applies while punching but is never earlier.
  if (punchEnd_) return punchEnd_;
  if (handshakeEnd_) return handshakeEnd_;
  if (stage_ == Stage::Connected && rec_.recovering()) return rec_.deadline();
  if (InMeeting() && stage_ != Stage::Idle) return meetingEnd_;
  return std::nullopt;
}

std::optional<TimePoint> Machine::Wake() const {
  std::optional<TimePoint> at;
  auto take = [&](const std::optional<TimePoint>& t) {
    if (t && (!at || *t < *at)) at = t;
  };
  take(reminderAt_);
  take(punchEnd_);
  take(handshakeEnd_);
  if (InMeeting() && stage_ != Stage::Idle) take(meetingEnd_);
  if (stage_ == Stage::Connected) take(rec_.Wake());
  return at;
}

}  // namespace wux::connection
