#include "cli/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/sys.hpp"
#include "cli/cmds.hpp"

namespace wux::cli {

namespace {

CommandRun* current = nullptr;
int signalled = 0;
bool outputGone = false;

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

CommandRun::CommandRun() {
  ::signal(SIGPIPE, SIG_IGN);
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  Loop& loop = Loop::Current();
  for (int sig : kEndSignals) {
    // A signal ignored at start (nohup, a background job) stays ignored.
    auto h = loop.OnSignal(sig, [this](int s) { onSignal(s); }, false);
    if (h) watches_.push_back(std::move(h));
  }
  current = this;
}

CommandRun::~CommandRun() {
  watches_.clear();
  for (int sig : kEndSignals) sys::signals::Release(sig);
  if (current == this) current = nullptr;
  cancel_();
}

CommandRun* CommandRun::active() { return current; }

void CommandRun::onSignal(int sig) {
  if (phase_ == Phase::Unwinding || signal_ != 0) return;
  signal_ = sig;
  signalled = sig;
  cancel_();
}

void CommandRun::outputLost() { onSignal(SIGTERM); }

void CommandRun::waitSignal() {
  (void)Loop::Current().Run(ctx_, [] { return false; });
}

Error CommandRun::meetingInterrupted() const { return Errorf("{}", W(ErrSignalled)); }

Context unwindContext() { return Context::Background(); }

int lastSignal() { return signalled; }

void exitBySignal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  sys::signals::Release(sig);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void out(std::string_view text) {
  if (outputGone) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // The terminal went away: stop printing and end the run as SIGTERM
    // would, so the unwinding restores everything without output.
    outputGone = true;
    std::clearerr(stdout);
    if (current) current->outputLost();
  }
}

void warn(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace wux::cli
