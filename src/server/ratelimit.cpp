#include "server/ratelimit.hpp"

#include <algorithm>

namespace wux::server {

RateLimiter::RateLimiter(double rate, double burst, size_t maxTracked)
    : rate_(rate), burst_(std::max(burst, 1.0)), maxTracked_(maxTracked) {}

bool RateLimiter::Allow(const std::string& key, TimePoint now) {
  if (rate_ <= 0) return true;
  std::lock_guard lk(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxTracked_) pruneLocked(now);
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  const double secs = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(burst_, b.tokens + std::max(secs, 0.0) * rate_);
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// Drops buckets that have refilled completely: forgetting them changes
// nothing. If every bucket is still in use, they all go (the limit fails
// open rather than growing without bound).
void RateLimiter::pruneLocked(TimePoint now) {
  const auto full = std::chrono::duration<double>(burst_ / rate_);
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= full; });
  if (buckets_.size() >= maxTracked_) buckets_.clear();
}

}  // namespace wux::server
