// A per-client request rate limit: one token bucket per client key (an IPv4
// address, or the /64 of an IPv6 address). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.hpp"

namespace wux::server {

class RateLimiter {
 public:
  // rate requests per second on average, bursts of up to `burst`;
  // rate <= 0 turns the limit off.
  RateLimiter(double rate, double burst, size_t maxTracked = 200000);
  // True when the client may make one more request now.
  bool Allow(const std::string& key, TimePoint now);

 private:
  struct Bucket {
    double tokens;
    TimePoint last;
  };
  void pruneLocked(TimePoint now);

  const double rate_;
  const double burst_;
  const size_t maxTracked_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace wux::server
