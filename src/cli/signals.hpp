// SIGINT/SIGTERM handling for invite and join.
//
// The guard blocks both signals in the calling thread before any other
// thread exists, so every thread inherits the block, and a watcher thread
// takes them with sigwait(). What a signal does depends on the phase:
//   Meeting    the default action: the process ends at once (nothing of the
//              system has been changed yet);
//   Holding    remembered: the step in progress finishes or fails, then the
//              command unwinds what it did (bring-up, exit, recording);
//   Unwinding  absorbed.
// Main thread only, apart from the watcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace wux::cli {

class SignalGuard {
 public:
  enum class Phase { Meeting, Holding, Unwinding };

  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  void enter(Phase p);
  bool interrupted() const { return got_.load(); }
  // waitSignal: waits for the first SIGINT or SIGTERM (one may be pending).
  void wait();

 private:
  void watch();

  std::atomic<Phase> phase_{Phase::Meeting};
  std::atomic<bool> got_{false};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread watcher_;
};

}  // namespace wux::cli
