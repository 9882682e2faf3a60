// Child processes on the event loop.
//
// Process::Start runs a program the way ninja starts its commands: standard
// input from the null device (or from a pipe when the program reads its
// input there), standard output and standard error into one non-blocking
// pipe that the caller reads on the loop, every other descriptor closed in
// the child except the ones handed over on purpose, a process group of its
// own, default signal dispositions and an empty signal mask. The child is
// always reaped: its exit is a source of the loop of the thread that
// started it (Loop::OnChildExit), and a Process destroyed while the child
// still runs kills the group and reaps it.
//
// A Process belongs to the thread that started it (its exit is delivered
// on that thread's loop). RunToEnd() is the whole run of a short command on
// that loop: input fed, output collected, killed when its limit passes or
// the caller's context ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/loop.hpp"

namespace wux {

struct SpawnSpec {
  std::string path;                   // the program (a path, not looked up)
  std::vector<std::string> args;      // argv[1..]; argv[0] is path
  std::vector<std::string> setEnv;    // "KEY=value", added to our environment (replacing KEY)
  std::vector<std::string> unsetEnv;  // keys removed from it
  std::vector<int> passFds;           // become the child's descriptors 3, 4, ... in this order
  bool pipeInput = false;             // standard input from a pipe (Process::InFd)
  // The child gets SIGTERM when the thread that started it ends, for
  // whatever reason (a killed parent included). Only where the platform
  // has a parent-death signal (Linux: fork, PR_SET_PDEATHSIG, a check of
  // the parent against the race, exec); elsewhere Start refuses it and the
  // caller ties the child otherwise. Start it from the thread that lives
  // longest (the main thread): the signal follows the creating thread.
  bool dieWithParent = false;
  bool noCoreDump = false;            // RLIMIT_CORE 0 in the child (it holds secrets)
};

// Whether SpawnSpec::dieWithParent is available here.
bool CanDieWithParent();

class Process {
 public:
  Process();
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static Result<Process> Start(const SpawnSpec& spec);

  pid_t Pid() const;
  int OutFd() const;  // read end of standard output + error; non-blocking
  int InFd() const;   // write end of standard input (pipeInput); non-blocking; -1 otherwise
  void CloseIn();
  // Reads what the pipe holds now into out; false once it reached its end.
  bool ReadOut(std::string& out);

  bool Exited() const;  // the exit has been seen (and the child reaped)
  int Status() const;   // the wait status once Exited()
  // Sends sig to the child's process group while it has not been reaped.
  void Signal(int sig);
  // Waits on the current loop until the child exits (true), `until` passes
  // (false) or ctx ends (its error).
  Result<bool> Wait(const Context& ctx, std::optional<TimePoint> until = std::nullopt);
  // SIGKILL to the group, then reaps it right away (blocking for as long as
  // the kernel takes to end it).
  void Kill();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The outcome of a command that was started.
struct Finished {
  std::string output;  // standard output and error as written (untrimmed)
  int status = 0;      // wait status
  // Nil when it ended on its own; otherwise why it was killed: the
  // DeadlineExceeded of its own limit, or the error of the caller's ctx.
  Error stopped;
  bool ownLimit = false;  // stopped by `limit` rather than by ctx
};

// Runs spec on the current loop until it ends, `limit` passes or ctx ends
// (then SIGKILL to its group); always reaped. input (when spec.pipeInput)
// is written to its standard input, which is then closed. An error only
// when it could not be started.
Result<Finished> RunToEnd(const Context& ctx, SpawnSpec spec, std::string_view input, Duration limit);

// "exit status N" / "signal: NAME" of a wait status, as an Error.
Error ExitError(int status);

}  // namespace wux
