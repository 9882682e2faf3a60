// The engine's watchdog, for platforms without a parent-death signal: wux
// re-executed in a hidden mode runs the engine as its own child, copies its
// output through, and ends it (SIGTERM, then SIGKILL after a bound) as soon
// as wux itself has ended, however it ended.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/loop.hpp"
#include "base/process.hpp"
#include "base/sys.hpp"
#include "base/watch.hpp"
#include "tunnel/engine.hpp"

namespace wux::tunnel {

namespace {

struct WatchdogArgs {
  pid_t parent = -1;
  int fds = 0;
  std::vector<std::string> command;
};

std::optional<WatchdogArgs> parseWatchdogArgs(const std::vector<std::string>& a) {
  if (a.size() < 4 || a[2] != "--") return std::nullopt;
  auto parent = parseInt(a[0]);
  auto fds = parseInt(a[1]);
  if (!parent || *parent <= 1 || !fds || *fds < 0 || *fds > 16) return std::nullopt;
  return WatchdogArgs{static_cast<pid_t>(*parent), static_cast<int>(*fds), {a.begin() + 3, a.end()}};
}

// Ends the engine: SIGTERM, a bounded wait, SIGKILL; reaped either way.
void endEngine(Process& engine) {
  engine.Signal(SIGTERM);
  auto r = engine.Wait(Context::Background(), Clock::now() + kEngineStopLimit);
  if (!r || !*r) engine.Kill();
}

}  // namespace

int RunEngineWatchdog(const std::vector<std::string>& args) {
  auto a = parseWatchdogArgs(args);
  if (!a) return 2;
  // Watch the parent first, then check it is still the one that started us:
  // a parent that ended before the watch was in place is seen here.
  auto parentWatch = ExitWatch::Open(a->parent);
  if (!parentWatch || ::getppid() != a->parent) return 1;
  SpawnSpec spec{a->command[0], {a->command.begin() + 1, a->command.end()}};
  for (int i = 0; i < a->fds; ++i) spec.passFds.push_back(3 + i);
  auto engine = Process::Start(spec);
  if (!engine) {
    (void)sys::WriteAll(STDOUT_FILENO, engine.error().text() + "\n");
    return 1;
  }
  for (int i = 0; i < a->fds; ++i) ::close(3 + i);  // the engine holds them now
  Loop& loop = Loop::Current();
  bool parentGone = false;
  std::string out;
  Loop::Handle copy;
  copy = loop.Watch(engine->OutFd(), POLLIN, [&](short) {
    bool open = engine->ReadOut(out);
    (void)sys::WriteAll(STDOUT_FILENO, out);
    out.clear();
    if (!open) copy.Reset();
  });
  Loop::Handle gone = loop.Watch(parentWatch->Fd(), POLLIN, [&](short) { parentGone = true; });
  // wux stops the engine by signalling us: pass it on and wait for the end.
  std::vector<Loop::Handle> forward;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    forward.push_back(loop.OnSignal(sig, [&](int s) { engine->Signal(s); }, true));
  (void)loop.Run(Context::Background(), [&] { return engine->Exited() || parentGone; });
  if (!engine->Exited()) endEngine(*engine);
  if (copy) {
    (void)engine->ReadOut(out);
    (void)sys::WriteAll(STDOUT_FILENO, out);
  }
  const int status = engine->Status();
  if (WIFSIGNALED(status)) {
    forward.clear();
    sys::signals::Release(WTERMSIG(status));
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

}  // namespace wux::tunnel
