#include "base/context.hpp"

#include <fcntl.h>
#include <poll.h>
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

  // Marks the context ended; cancellation cascades to children.
  void end(const Kind& why) {
    std::vector<std::shared_ptr<CtxState>> kids;
    {
      std::lock_guard lk(mu);
      if (ended) return;
      ended = &why;
      if (pipeFds[1] >= 0) {
        char b = 1;
        (void)!::write(pipeFds[1], &b, 1);
      }
      for (auto& w : children) {
        if (auto c = w.lock()) kids.push_back(std::move(c));
      }
      children.clear();
    }
    cv.notify_all();
    for (auto& c : kids) c->end(why);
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
    if (::pipe2(s_->pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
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
  const int wake = WakeFd();
  const auto start = Clock::now();
  for (;;) {
    if (Done()) return FdWait::Done;
    Duration left = RemainingOr(std::chrono::hours(24));
    if (limit) {
      auto own = *limit - (Clock::now() - start);
      if (own <= Duration::zero()) return FdWait::Timeout;
      left = std::min(left, own);
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FdWait::Failed;
    }
    if (n > 0 && p[0].revents) return FdWait::Ready;
    // Timeouts and wake-ups loop back to the checks above.
  }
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
  const Kind* pend = parent.s_->check();
  if (pend) {
    child->end(*pend);
  } else {
    std::lock_guard lk(parent.s_->mu);
    auto& kids = parent.s_->children;
    std::erase_if(kids, [](const std::weak_ptr<CtxState>& w) { return w.expired(); });
    kids.push_back(child);
  }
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
