#include "cli/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace wux::cli {

namespace {
sigset_t waitedSignals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGUSR2);  // wakes the watcher when the guard ends
  return s;
}
}  // namespace

SignalGuard::SignalGuard() {
  sigset_t s = waitedSignals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  // A shell starts background jobs with SIGINT ignored; an ignored signal
  // never reaches sigwait(), so take both back to their default first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  watcher_ = std::thread([this] { watch(); });
}

SignalGuard::~SignalGuard() {
  stop_ = true;
  pthread_kill(watcher_.native_handle(), SIGUSR2);
  watcher_.join();
}

void SignalGuard::enter(Phase p) { phase_ = p; }

void SignalGuard::watch() {
  sigset_t s = waitedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&s, &sig) != 0) continue;
    if (stop_) return;
    if (sig == SIGUSR2) continue;
    switch (phase_.load()) {
      case Phase::Meeting: {
        // As if the signal had never been caught: its default action.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        break;
      }
      case Phase::Holding: {
        std::lock_guard lk(mu_);
        got_ = true;
        cv_.notify_all();
        break;
      }
      case Phase::Unwinding:
        break;
    }
  }
}

void SignalGuard::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return got_.load(); });
}

}  // namespace wux::cli
