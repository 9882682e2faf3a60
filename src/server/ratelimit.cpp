#include "server/ratelimit.hpp"

#include <algorithm>

namespace wux::server {

RateLimiter::RateLimiter(double rate, double burst, size_t maxTracked)
    : rate_(rate), burst_(std::max(burst, 1.0)), maxTracked_(std::max<size_t>(maxTracked, 1)) {}

bool RateLimiter::Allow(const std::string& key, TimePoint now) {
  if (rate_ <= 0) return true;
  std::lock_guard lk(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxTracked_) {
      buckets_.erase(*lru_.back());
      lru_.pop_back();
    }
    it = buckets_.emplace(key, Bucket{burst_, now, {}}).first;
    lru_.push_front(&it->first);
    it->second.lru = lru_.begin();
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  Bucket& b = it->second;
  const double secs = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(burst_, b.tokens + std::max(secs, 0.0) * rate_);
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

size_t RateLimiter::Tracked() {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

}  // namespace wux::server
