// One connection's life as a state machine fed with time and events (no
// sockets, no clock of its own, no loop; one thread):
//
//   gather → publish → await ──peer──▶ punch ──path──▶ bring-up → handshake
//                                                                     │
//            end ◀── lost (recovery's limit) ── connected ⇄ recovering ◀┘
//
// The driver (Connection) asks Next() what to run, runs it (asynchronously
// on the loop, or a system step from the top of the loop) and reports each
// result back; Wake() says when Next() changes by time alone. Progress that
// a person should see is queued as events (TakeEvents). The connected state
// and its recovery are path::Recovery's.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "path/recovery.hpp"

namespace wux::connection {

// What ends a connection.
enum class Ending {
  None,
  Stopped,       // asked to (a signal, the host)
  GatherFailed,  // no candidate at all
  PublishFailed,
  AwaitFailed,   // the meeting's time limit passed, or the service failed for good
  PunchFailed,   // no path answered within the punch limit
  BringUpFailed,
  NoHandshake,   // the engine's first handshake did not come in time
  HostFailed,    // the host's last steps after the handshake failed
  Lost,          // a recovery did not find a path within its limit
};

struct Times {
  Duration reminder = std::chrono::seconds(25);  // "still waiting" once, while awaiting the peer
  Duration punch = std::chrono::seconds(30);     // the meeting's punch
  Duration handshake = std::chrono::seconds(10);
};

class Machine {
 public:
  enum class Stage { Idle, Gathering, Publishing, Awaiting, Punching, BringingUp, Handshaking, Connected, Ended };
  // What the driver runs next. Wait: nothing until an event or Wake().
  enum class Step {
    Wait,
    Gather,         // meeting or recovery: gather candidates
    Publish,        // meeting or recovery: publish our record
    Await,          // the meeting's wait for the peer (the held poll)
    Punch,          // a punch round with the relay fallback
    BringUp,        // system step: the tunnel on the chosen path
    CheckHandshake, // system step: ask the engine
    Connect,        // system step: the host's last steps once the handshake is in
    Hold,           // connected: the held poll for newer records, nothing else
    End,
  };
  // Progress a person sees.
  enum class Event { Published, Reminder, PeerReady, Punched, Connected, Lost, Recovered };

  Machine(TimePoint now, Duration meetingLimit, Times t = {});

  // The meeting.
  void Begin(TimePoint now);
  void Gathered(TimePoint now, bool ok);
  void Published(TimePoint now, bool ok);
  // A proven record of the peer: the first ends the meeting's wait; later
  // ones (moved: other candidates than the one in use) feed the recovery.
  void PeerRecord(TimePoint now, bool moved);
  // The meeting's wait failed for good (the service, the time limit).
  void AwaitFailed(TimePoint now);
  void PunchEnded(TimePoint now, bool found);
  // The system steps.
  void BroughtUp(TimePoint now, bool ok);
  // The engine is worth asking again (it was handed something from the
  // peer, or a check timer fired).
  void CheckDue() { checkDue_ = stage_ == Stage::Handshaking; }
  void Handshake(TimePoint now, bool done);
  void HostConnected(TimePoint now, bool ok);
  // While connected (the path manager, the network).
  void Trigger(TimePoint now, path::Recovery::Reason why);
  void Alive(TimePoint now);
  void Stop();

  Step Next(TimePoint now);
  // A system step (bring-up, handshake check, the host's last steps) waits.
  bool SystemStepDue() const {
    return stage_ == Stage::BringingUp || (stage_ == Stage::Handshaking && checkDue_) ||
           (stage_ == Stage::Connected && !connectDone_);
  }
  std::optional<TimePoint> Wake() const;
  std::vector<Event> TakeEvents() { return std::exchange(events_, {}); }

  Stage stage() const { return stage_; }
  Ending ending() const { return ending_; }
  bool InMeeting() const { return stage_ <= Stage::Punching; }
  bool recovering() const { return stage_ == Stage::Connected && rec_.recovering(); }
  // The recovery's newer peer records: a punch round started with an older
  // count is stale.
  uint64_t PeerRecords() const { return rec_.PeerRecords(); }
  TimePoint meetingDeadline() const { return meetingEnd_; }
  // The end of the step in progress: the punch limit, the handshake limit,
  // the recovery's limit.
  std::optional<TimePoint> StepDeadline() const;

 private:
  void end(Ending e);
  void report();
  void emit(Event e) { events_.push_back(e); }

  Times t_;
  Stage stage_ = Stage::Idle;
  Ending ending_ = Ending::None;
  TimePoint meetingEnd_;
  std::optional<TimePoint> reminderAt_, punchEnd_, handshakeEnd_;
  bool checkDue_ = false;
  bool connectDone_ = false;
  bool lostShown_ = false;
  path::Recovery rec_;
  std::vector<Event> events_;
};

}  // namespace wux::connection
