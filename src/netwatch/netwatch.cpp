// Read and Start: the platform Source gives events and state; this file
// coalesces the events and decides what is reported.
#include "netwatch/netwatch.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "netwatch/state.hpp"

namespace wux::netwatch {

namespace {

// A burst that never pauses is still reported after this many settle times.
constexpr int kMaxSettles = 8;

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(Loop& loop, Options opts, ChangeFunc onChange, std::unique_ptr<Source> src, State st)
      : loop_(loop), opts_(std::move(opts)), onChange_(std::move(onChange)), src_(std::move(src)),
        state_(std::move(st)), reported_(Compute(state_, opts_.ignore)) {
    watch_ = loop_.Watch(src_->Fd(), POLLIN, [this](short) { onReadable(); });
  }

  Snapshot Current() const override { return reported_; }

  void Ignore(std::string ifname) override {
    if (std::find(opts_.ignore.begin(), opts_.ignore.end(), ifname) != opts_.ignore.end()) return;
    opts_.ignore.push_back(std::move(ifname));
    reported_ = Compute(state_, opts_.ignore);
  }

 private:
  void onReadable() {
    if (src_->Drain()) schedule();
  }

  // Each event pushes the read back by the settle time, up to kMaxSettles
  // settle times after the first event of the burst.
  void schedule() {
    TimePoint now = Clock::now();
    if (!timer_) burstStart_ = now;
    TimePoint when = std::min(now + opts_.settle, burstStart_ + kMaxSettles * opts_.settle);
    timer_ = loop_.At(when, [this] { onSettled(); });
  }

  void onSettled() {
    timer_.Reset();
    auto st = src_->Dump();
    if (!st) {
      // Try again later; the kernel gives no event for our failure.
      burstStart_ = Clock::now();
      timer_ = loop_.After(opts_.settle, [this] { onSettled(); });
      return;
    }
    state_ = std::move(*st);
    Snapshot after = Compute(state_, opts_.ignore);
    if (after == reported_) return;
    Snapshot before = std::exchange(reported_, after);
    // The callback may destroy this watcher: nothing of it is used after.
    ChangeFunc cb = onChange_;
    cb(before, after);
  }

  Loop& loop_;
  Options opts_;
  ChangeFunc onChange_;
  std::unique_ptr<Source> src_;
  State state_;
  Snapshot reported_;
  Loop::Handle watch_;
  Loop::Handle timer_;
  TimePoint burstStart_{};
};

}  // namespace

Result<Snapshot> Read(const Options& opts) {
  auto src = OpenSource(false);
  if (!src) return src.error();
  auto st = (*src)->Dump();
  if (!st) return st.error();
  return Compute(*st, opts.ignore);
}

Result<std::unique_ptr<Watcher>> Start(Loop& loop, Options opts, ChangeFunc onChange) {
  auto src = OpenSource(true);
  if (!src) return src.error();
  // Subscribed before the first read, so nothing between the two is missed.
  auto st = (*src)->Dump();
  if (!st) return st.error();
  std::unique_ptr<Watcher> w = std::make_unique<WatcherImpl>(loop, std::move(opts), std::move(onChange),
                                                             std::move(*src), std::move(*st));
  return w;
}

}  // namespace wux::netwatch
