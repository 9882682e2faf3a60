// The deadline/cancellation token passed first to every function that waits.
//
// A Context is a cheap handle on shared state: an optional deadline, a
// cancel flag and the error that ended it ("context deadline exceeded" or
// "context canceled"). Children derived with WithCancel/WithDeadline end
// when their parent ends. Any thread may call any method.
//
// Waits: Wait() sleeps until a duration passes or the context ends;
// WaitFd() polls a descriptor together with the context's wake-up pipe, so a
// cancel wakes a blocked poll at once and a deadline bounds its timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace wux {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

inline const Kind DeadlineExceeded{"context deadline exceeded"};
inline const Kind Canceled{"context canceled"};

namespace detail {
struct CtxState;
}

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;                            // ended (deadline passed or cancelled)
  Error Err() const;                            // nil while not ended
  std::optional<TimePoint> Deadline() const;

  // Waits up to d (or until the context ends). True when the context ended.
  bool Wait(Duration d) const;
  // Waits until the context ends.
  void WaitDone() const;

  enum class FdWait { Ready, Timeout, Done, Failed };
  // Polls fd for events (POLLIN/POLLOUT) until it is ready, `limit` passes
  // (nullopt: no limit of its own), or the context ends.
  FdWait WaitFd(int fd, short events, std::optional<Duration> limit) const;

  // A descriptor that becomes readable once the context has been cancelled
  // (deadlines are not signalled on it: bound waits with RemainingOr()).
  int WakeFd() const;
  // Time until the deadline, capped at `cap`; zero when already due.
  Duration RemainingOr(Duration cap) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel() is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `when` (or at the parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint when);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

// Calls a function when the scope ends; used for cancel functions and
// other clean-ups that must run on every way out.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  void dismiss() { f_ = nullptr; }

 private:
  std::function<void()> f_;
};

}  // namespace wux
