// The event loop: one per thread, so one per command.
//
// Sources are descriptors, timers, signals, child processes and work posted
// from other threads. Each source is removed when its Handle is destroyed
// or reset (also from inside a callback, its own included). Sequential code
// waits with Run(ctx, done): it dispatches every source registered on the
// loop until done() holds or ctx ends, so everything else of the command
// (timers, the signal pipe, forwarding sockets, log pipes) keeps running
// during any wait.
//
// A loop belongs to the thread that made it: every method except Post()
// must be called on that thread. Callbacks must not call Run() (the loop
// refuses it); they record what happened and let the waiting code act.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/sys.hpp"

namespace wux {

class Loop {
 public:
  // The calling thread's loop, made on first use.
  static Loop& Current();

  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Owns one source; removing it is idempotent.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept : loop_(o.loop_), id_(o.id_) { o.loop_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept;
    ~Handle() { Reset(); }
    void Reset();
    explicit operator bool() const { return loop_ != nullptr; }

   private:
    friend class Loop;
    Handle(Loop* l, uint64_t id) : loop_(l), id_(id) {}
    Loop* loop_ = nullptr;
    uint64_t id_ = 0;
  };

  using FdFunc = std::function<void(short revents)>;
  using Func = std::function<void()>;

  // Calls cb with the poll revents whenever fd is ready for `events`
  // (POLLIN, POLLOUT). Errors and hang-ups are delivered too.
  [[nodiscard]] Handle Watch(int fd, short events, FdFunc cb);
  void SetEvents(const Handle& h, short events);

  // One-shot timers; the handle stays valid (and inert) after firing.
  [[nodiscard]] Handle After(Duration d, Func cb);
  [[nodiscard]] Handle At(TimePoint t, Func cb);
  // A repeating timer: first after `every`, then every `every` (no bursts
  // after a stall: the next tick is scheduled from now).
  [[nodiscard]] Handle Every(Duration every, Func cb);

  // Calls cb (on this loop) each time the process receives sig. Returns an
  // empty handle when the signal cannot be caught (ignored at start and not
  // overridden).
  [[nodiscard]] Handle OnSignal(int sig, std::function<void(int)> cb, bool overrideIgnored = false);
  // Calls cb once with the wait status when the child ends, and reaps it.
  [[nodiscard]] Handle OnChildExit(pid_t pid, std::function<void(int status)> cb);

  // Any thread: runs cb on the loop's thread soon.
  void Post(Func cb);

  // Dispatches sources until done() is true or ctx ends; then the error of
  // ctx (nil when done() held first). done() is checked before each wait.
  Error Run(const Context& ctx, const std::function<bool()>& done);
  // Waits d (or until ctx ends: its error).
  Error Sleep(const Context& ctx, Duration d);
  // Waits until fd is ready for events, `until` passes (returns false) or
  // ctx ends (its error). revents is stored when given.
  Result<bool> WaitFd(const Context& ctx, int fd, short events, std::optional<TimePoint> until = std::nullopt,
                      short* revents = nullptr);

  // One round: waits at most `limit` for any source, dispatches what is ready.
  void RunOnce(std::optional<Duration> limit);
  bool InCallback() const { return depth_ > 0; }

 private:
  struct FdSource {
    int fd;
    short events;
    std::shared_ptr<FdFunc> cb;
  };
  struct TimerSource {
    TimePoint when;
    Duration every;  // zero: one-shot
    std::shared_ptr<Func> cb;
  };
  struct SignalSource {
    int sig;
    std::shared_ptr<std::function<void(int)>> cb;
  };
  struct ChildSource {
    pid_t pid;
    std::shared_ptr<std::function<void(int)>> cb;
  };

  void remove(uint64_t id);
  Handle addTimer(TimePoint t, Duration every, Func cb);
  void ensureSignalWatch();
  void onSignals();
  void reapChildren();
  void runPosted();
  void fireTimers();
  int pollTimeoutMs(std::optional<TimePoint> until) const;
  void waitAndDispatch(std::optional<TimePoint> until, int extraFd);

  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, FdSource> fds_;
  std::unordered_map<uint64_t, TimerSource> timers_;
  std::multimap<TimePoint, uint64_t> timerQueue_;
  std::unordered_map<uint64_t, SignalSource> signals_;
  std::unordered_map<uint64_t, ChildSource> children_;
  Handle signalWatch_;
  Handle childSignal_;
  sys::Waker waker_;
  std::mutex postMu_;
  std::vector<Func> posted_;
  int depth_ = 0;
};

// Sleeps on the current thread's loop.
Error SleepCtx(const Context& ctx, Duration d);

}  // namespace wux
