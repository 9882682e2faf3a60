// The run of a network command (invite, join, check): the root context that
// SIGINT, SIGTERM, SIGHUP and SIGQUIT cancel (each unless it was ignored
// when wux started, as under nohup), the phase that decides what such a
// signal means, and the context the unwinding runs under.
//
//   Meeting    nothing of the system is changed yet: the waits end, the run
//              releases what it holds and then ends by the signal's default
//              action, as an uncaught signal would (meetingInterrupted()).
//   Changing   the step in progress ends with the cancel; everything done so
//              far is unwound and the run ends like an interrupted run.
//   Unwinding  absorbed: the unwinding runs under its own context.
//
// A failed write to standard output or error (the terminal went away) ends
// the run like SIGTERM. SIGPIPE is ignored. One run at a time, main thread
// only; the signals arrive through the thread's event loop.
#pragma once

#include "base/context.hpp"
#include "base/loop.hpp"

namespace wux::cli {

// An interrupted meeting: main ends the process by the signal's default
// action instead of printing a failure.
inline const Kind ErrSignalled{"wux: 被信号中断"};

class CommandRun {
 public:
  enum class Phase { Meeting, Changing, Unwinding };

  CommandRun();
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  const Context& ctx() const { return ctx_; }
  void enter(Phase p) { phase_ = p; }
  Phase phase() const { return phase_; }
  // A signal (or lost output) has ended the root context.
  bool interrupted() const { return signal_ != 0; }
  // Waits until the run is interrupted.
  void waitSignal();
  // The error that makes main end by the signal (meeting phase).
  Error meetingInterrupted() const;
  // The output went away: end the run like SIGTERM.
  void outputLost();

  // The run in progress, or nullptr.
  static CommandRun* active();

 private:
  void onSignal(int sig);

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Phase phase_ = Phase::Meeting;
  int signal_ = 0;
  std::vector<Loop::Handle> watches_;
};

// A fresh context for the unwinding: not a child of the cancelled root.
// Every system command under it keeps its own per-command bound.
Context unwindContext();

// Ends the process by sig's default action (main, after an interrupted meeting).
[[noreturn]] void exitBySignal(int sig);
int lastSignal();

}  // namespace wux::cli
