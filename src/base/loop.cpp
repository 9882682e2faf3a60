#include "base/loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

namespace wux {

namespace {
// poll() takes an int of milliseconds; longer waits just loop.
constexpr int64_t kMaxPollMs = 1 << 30;
}  // namespace

Loop& Loop::Current() {
  thread_local Loop loop;
  return loop;
}

Loop::Loop() = default;

Loop::~Loop() {
  signalWatch_.Reset();
  childSignal_.Reset();
}

Loop::Handle& Loop::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Reset();
    loop_ = o.loop_;
    id_ = o.id_;
    o.loop_ = nullptr;
  }
  return *this;
}

void Loop::Handle::Reset() {
  if (loop_) {
    Loop* l = loop_;
    loop_ = nullptr;
    l->remove(id_);
  }
}

void Loop::remove(uint64_t id) {
  if (fds_.erase(id)) return;
  if (auto it = timers_.find(id); it != timers_.end()) {
    auto range = timerQueue_.equal_range(it->second.when);
    for (auto q = range.first; q != range.second; ++q) {
      if (q->second == id) {
        timerQueue_.erase(q);
        break;
      }
    }
    timers_.erase(it);
    return;
  }
  if (signals_.erase(id)) return;
  children_.erase(id);
}

Loop::Handle Loop::Watch(int fd, short events, FdFunc cb) {
  const uint64_t id = nextId_++;
  fds_.emplace(id, FdSource{fd, events, std::make_shared<FdFunc>(std::move(cb))});
  return Handle(this, id);
}

void Loop::SetEvents(const Handle& h, short events) {
  if (auto it = fds_.find(h.id_); h.loop_ == this && it != fds_.end()) it->second.events = events;
}

Loop::Handle Loop::addTimer(TimePoint t, Duration every, Func cb) {
  const uint64_t id = nextId_++;
  timers_.emplace(id, TimerSource{t, every, std::make_shared<Func>(std::move(cb))});
  timerQueue_.emplace(t, id);
  return Handle(this, id);
}

Loop::Handle Loop::After(Duration d, Func cb) { return addTimer(Clock::now() + d, Duration::zero(), std::move(cb)); }
Loop::Handle Loop::At(TimePoint t, Func cb) { return addTimer(t, Duration::zero(), std::move(cb)); }
Loop::Handle Loop::Every(Duration every, Func cb) {
  if (every <= Duration::zero()) every = std::chrono::milliseconds(1);
  return addTimer(Clock::now() + every, every, std::move(cb));
}

void Loop::ensureSignalWatch() {
  if (signalWatch_) return;
  const int fd = sys::signals::Fd();
  if (fd < 0) return;
  signalWatch_ = Watch(fd, POLLIN, [this](short) { onSignals(); });
}

Loop::Handle Loop::OnSignal(int sig, std::function<void(int)> cb, bool overrideIgnored) {
  if (!sys::signals::Catch(sig, overrideIgnored)) return Handle();
  ensureSignalWatch();
  const uint64_t id = nextId_++;
  signals_.emplace(id, SignalSource{sig, std::make_shared<std::function<void(int)>>(std::move(cb))});
  return Handle(this, id);
}

Loop::Handle Loop::OnChildExit(pid_t pid, std::function<void(int)> cb) {
  if (!childSignal_) {
    // SIGCHLD wakes the loop; reapChildren runs for it in onSignals.
    childSignal_ = OnSignal(SIGCHLD, [](int) {}, true);
  }
  const uint64_t id = nextId_++;
  children_.emplace(id, ChildSource{pid, std::make_shared<std::function<void(int)>>(std::move(cb))});
  // The child may have ended before the handler was in place.
  Post([this] { reapChildren(); });
  return Handle(this, id);
}

void Loop::onSignals() {
  std::vector<int> got;
  sys::signals::Drain([&](int sig) { got.push_back(sig); });
  for (int sig : got) {
    if (sig == SIGCHLD) reapChildren();
    std::vector<std::shared_ptr<std::function<void(int)>>> cbs;
    for (auto& [id, s] : signals_) {
      if (s.sig == sig) cbs.push_back(s.cb);
    }
    for (auto& cb : cbs) (*cb)(sig);
  }
}

void Loop::reapChildren() {
  std::vector<std::pair<uint64_t, pid_t>> live;
  for (auto& [id, c] : children_) live.emplace_back(id, c.pid);
  for (auto [id, pid] : live) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    auto it = children_.find(id);
    if (it == children_.end()) continue;
    auto cb = it->second.cb;
    children_.erase(it);
    // ECHILD: somebody else reaped it; report a plain exit.
    (*cb)(r < 0 ? 0 : status);
  }
}

void Loop::Post(Func cb) {
  {
    std::lock_guard lk(postMu_);
    posted_.push_back(std::move(cb));
  }
  waker_.Wake();
}

void Loop::runPosted() {
  std::vector<Func> work;
  {
    std::lock_guard lk(postMu_);
    work.swap(posted_);
  }
  for (auto& f : work) f();
}

void Loop::fireTimers() {
  const TimePoint now = Clock::now();
  while (!timerQueue_.empty() && timerQueue_.begin()->first <= now) {
    const uint64_t id = timerQueue_.begin()->second;
    timerQueue_.erase(timerQueue_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    auto cb = it->second.cb;
    if (it->second.every > Duration::zero()) {
      it->second.when = Clock::now() + it->second.every;
      timerQueue_.emplace(it->second.when, id);
    } else {
      timers_.erase(it);
    }
    (*cb)();
  }
}

int Loop::pollTimeoutMs(std::optional<TimePoint> until) const {
  std::optional<TimePoint> next = until;
  if (!timerQueue_.empty() && (!next || timerQueue_.begin()->first < *next)) next = timerQueue_.begin()->first;
  if (!next) return -1;
  const auto left = *next - Clock::now();
  if (left <= Duration::zero()) return 0;
  return static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), kMaxPollMs));
}

void Loop::waitAndDispatch(std::optional<TimePoint> until, int extraFd) {
  std::vector<pollfd> pfds;
  std::vector<uint64_t> ids;
  pfds.reserve(fds_.size() + 2);
  pfds.push_back({waker_.Fd(), POLLIN, 0});
  pfds.push_back({extraFd, POLLIN, 0});
  for (auto& [id, s] : fds_) {
    pfds.push_back({s.fd, s.events, 0});
    ids.push_back(id);
  }
  int timeout;
  {
    std::lock_guard lk(postMu_);
    timeout = posted_.empty() ? pollTimeoutMs(until) : 0;
  }
  int n = ::poll(pfds.data(), pfds.size(), timeout);
  if (n < 0 && errno != EINTR) n = 0;
  ++depth_;
  if (n > 0 && pfds[0].revents) waker_.Drain();
  runPosted();
  for (size_t i = 0; n > 0 && i < ids.size(); ++i) {
    const short rev = pfds[i + 2].revents;
    if (!rev) continue;
    auto it = fds_.find(ids[i]);
    if (it == fds_.end()) continue;  // removed by an earlier callback
    auto cb = it->second.cb;
    (*cb)(rev);
  }
  fireTimers();
  --depth_;
}

void Loop::RunOnce(std::optional<Duration> limit) {
  std::optional<TimePoint> until;
  if (limit) until = Clock::now() + *limit;
  waitAndDispatch(until, -1);
}

Error Loop::Run(const Context& ctx, const std::function<bool()>& done) {
  if (depth_ > 0) return Error("wux: 事件循环的回调里不能再等待");
  const int wake = ctx.WakeFd();
  for (;;) {
    if (done()) return {};
    if (ctx.Done()) return ctx.Err();
    waitAndDispatch(ctx.Deadline(), wake);
  }
}

Error Loop::Sleep(const Context& ctx, Duration d) {
  bool fired = false;
  Handle t = After(d, [&] { fired = true; });
  return Run(ctx, [&] { return fired; });
}

Result<bool> Loop::WaitFd(const Context& ctx, int fd, short events, std::optional<TimePoint> until, short* revents) {
  short got = 0;
  bool timedOut = false;
  Handle w = Watch(fd, events, [&](short r) { got = r; });
  Handle t;
  if (until) t = At(*until, [&] { timedOut = true; });
  if (Error err = Run(ctx, [&] { return got != 0 || timedOut; })) return err;
  if (revents) *revents = got;
  return got != 0;
}

Error SleepCtx(const Context& ctx, Duration d) { return Loop::Current().Sleep(ctx, d); }

}  // namespace wux
