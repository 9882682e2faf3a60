#include "wg/load.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace wux::wg {

namespace {

// Refills b at rate per second up to burst; takes one token when there is one.
bool take(double& tokens, TimePoint& last, TimePoint now, double rate, double burst) {
  const double secs = std::chrono::duration<double>(now - last).count();
  if (secs > 0) tokens = std::min(burst, tokens + secs * rate);
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

}  // namespace

bool Load::Note(TimePoint now) {
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    count_ = 0;
  }
  if (++count_ > kUnderLoadAfter) loadedUntil_ = now + kUnderLoadFor;
  return UnderLoad(now);
}

size_t RateLimiter::AddrHash::operator()(const Addr& a) const {
  const auto& b = a.As16();
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void RateLimiter::prune(TimePoint now) {
  // A bucket idle for a second is full again: forgetting it changes nothing.
  std::erase_if(table_, [&](const auto& e) { return now - e.second.last >= std::chrono::seconds(1); });
  if (table_.size() < kRateTableSize) return;
  // Still full: a flood from many addresses. Forget the stalest half.
  std::vector<TimePoint> lasts;
  lasts.reserve(table_.size());
  for (const auto& e : table_) lasts.push_back(e.second.last);
  auto mid = lasts.begin() + static_cast<ptrdiff_t>(lasts.size() / 2);
  std::nth_element(lasts.begin(), mid, lasts.end());
  const TimePoint cut = *mid;
  std::erase_if(table_, [&](const auto& e) { return e.second.last <= cut; });
}

bool RateLimiter::Allow(const Addr& addr, TimePoint now) {
  if (!globalStarted_) {
    global_.last = now;
    globalStarted_ = true;
  }
  auto it = table_.find(addr);
  if (it == table_.end()) {
    if (table_.size() >= kRateTableSize) prune(now);
    it = table_.emplace(addr, Bucket{kHandshakeBurst, now}).first;
  }
  Bucket& b = it->second;
  // Both must have a token; the per-address one is taken first so a
  // single noisy address cannot drain the global budget.
  if (!take(b.tokens, b.last, now, kHandshakesPerSecond, kHandshakeBurst)) return false;
  return take(global_.tokens, global_.last, now, kMaxHandshakesPerSecond, kMaxHandshakesPerSecond);
}

}  // namespace wux::wg
