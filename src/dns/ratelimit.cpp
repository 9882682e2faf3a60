#include "dns/ratelimit.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace wux::dns {

TokenBucket::TokenBucket(double rate, double burst, TimePoint now)
    : rate_(rate), burst_(std::max(burst, 1.0)), tokens_(burst_), last_(now) {}

bool TokenBucket::Ready(TimePoint now) {
  if (now > last_) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
    last_ = now;
  }
  return tokens_ >= 1;
}

bool TokenBucket::Full(TimePoint now) {
  Ready(now);
  return tokens_ >= burst_;
}

RateLimiter::RateLimiter(const RateLimits& limits, TimePoint now)
    : limits_(limits), total_(limits.totalRate, limits.totalBurst, now) {}

RateLimiter::Verdict RateLimiter::Admit(const Addr& client, TimePoint now) {
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= limits_.maxClients) {
      // A full bucket holds nothing worth keeping: it is what a new one is.
      for (auto c = clients_.begin(); c != clients_.end();) c = c->second.Full(now) ? clients_.erase(c) : std::next(c);
    }
    // Still full: every remembered client is being limited right now, and
    // a stream of new source addresses must not push them out.
    if (clients_.size() >= limits_.maxClients) return Verdict::ClientLimited;
    it = clients_.emplace(client, TokenBucket(limits_.clientRate, limits_.clientBurst, now)).first;
  }
  if (!it->second.Ready(now)) return Verdict::ClientLimited;
  if (!total_.Ready(now)) return Verdict::TotalLimited;
  it->second.Take();
  total_.Take();
  return Verdict::Allow;
}

}  // namespace wux::dns
