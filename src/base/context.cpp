#include "base/context.hpp"

#include "base/loop.hpp"
#include "base/sys.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace wux {
namespace detail {

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<TimePoint> deadline;
  const Kind* ended = nullptr;  // &Canceled or &DeadlineExceeded once ended
  int pipeFds[2] = {-1, -1};
  std::vector<std::weak_ptr<CtxState>> children;
  std::shared_ptr<CtxState> parent;

  ~CtxState() {
    for (int fd : pipeFds) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Marks the context ended; cancellation cascades to children. The
  // cascade runs under this context's lock (locks are only ever taken from
  // parent to child), so once Done() reports the end, every child has
  // ended too.
  void end(const Kind& why) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = &why;
      if (pipeFds[1] >= 0) {
        char b = 1;
        (void)!::write(pipeFds[1], &b, 1);
      }
      for (auto& w : children) {
        if (auto c = w.lock()) c->end(why);
      }
      children.clear();
    }
    cv.notify_all();
  }

  // Reads the end state, turning a passed deadline into an end.
  const Kind* check() {
    std::optional<TimePoint> dl;
    {
      std::lock_guard lk(mu);
      if (ended) return ended;
      dl = deadline;
    }
    if (dl && Clock::now() >= *dl) {
      end(DeadlineExceeded);
      std::lock_guard lk(mu);
      return ended;
    }
    return nullptr;
  }
};

}  // namespace detail

using detail::CtxState;

Context Context::Background() {
  static const std::shared_ptr<CtxState> bg = std::make_shared<CtxState>();
  return Context(bg);
}

bool Context::Done() const { return s_->check() != nullptr; }

Error Context::Err() const {
  const Kind* k = s_->check();
  return k ? Error(*k) : Error();
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::Wait(Duration d) const {
  Loop& loop = Loop::Current();
  if (!loop.InCallback()) {
    (void)loop.Sleep(*this, d);
    return s_->check() != nullptr;
  }
  // Inside a loop callback the loop cannot be run again: block plainly.
  const TimePoint until = Clock::now() + d;
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->ended) return true;
    TimePoint stop = until;
    if (s_->deadline && *s_->deadline < stop) stop = *s_->deadline;
    if (Clock::now() >= stop) break;
    s_->cv.wait_until(lk, stop);
  }
  lk.unlock();
  return s_->check() != nullptr;
}

void Context::WaitDone() const {
  while (!Wait(std::chrono::hours(24))) {
  }
}

int Context::WakeFd() const {
  std::lock_guard lk(s_->mu);
  if (s_->pipeFds[0] < 0) {
    auto p = sys::Pipe(true);
    if (!p) return -1;
    s_->pipeFds[0] = (*p)[0];
    s_->pipeFds[1] = (*p)[1];
    if (s_->ended) {
      char b = 1;
      (void)!::write(s_->pipeFds[1], &b, 1);
    }
  }
  return s_->pipeFds[0];
}

Duration Context::RemainingOr(Duration cap) const {
  auto dl = Deadline();
  if (!dl) return cap;
  auto left = *dl - Clock::now();
  if (left < Duration::zero()) return Duration::zero();
  return std::min(left, cap);
}

Context::FdWait Context::WaitFd(int fd, short events, std::optional<Duration> limit) const {
  std::optional<TimePoint> until;
  if (limit) until = Clock::now() + *limit;
  auto r = Loop::Current().WaitFd(*this, fd, events, until);
  if (!r) return Done() ? FdWait::Done : FdWait::Failed;
  return *r ? FdWait::Ready : FdWait::Timeout;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, TimePoint::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint when) {
  auto child = std::make_shared<CtxState>();
  child->parent = parent.s_;
  auto pdl = parent.Deadline();
  if (when != TimePoint::max()) child->deadline = when;
  if (pdl && (!child->deadline || *pdl < *child->deadline)) child->deadline = pdl;
  // Registering under the parent's lock closes the window in which the
  // parent could end between a check and the registration, leaving the
  // child alive after its parent.
  const Kind* pend = nullptr;
  {
    std::lock_guard lk(parent.s_->mu);
    pend = parent.s_->ended;
    if (!pend) {
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<CtxState>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (pend) child->end(*pend);
  // A cancel after the parent ended keeps the parent's reason.
  std::weak_ptr<CtxState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->end(Canceled);
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace wux
