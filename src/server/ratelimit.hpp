// A per-client request rate limit: one token bucket per client key (an IPv4
// address, or the /64 of an IPv6 address). Thread-safe.
//
// At most maxTracked buckets are kept. When a new key needs room, the bucket
// used least recently goes: it has had the longest time to refill, so
// forgetting it changes least, and the limit never fails open for everyone
// at once.
#pragma once

#include <list>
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
  size_t Tracked();

 private:
  struct Bucket {
    double tokens;
    TimePoint last;
    std::list<const std::string*>::iterator lru;
  };

  const double rate_;
  const double burst_;
  const size_t maxTracked_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<const std::string*> lru_;  // most recently used first; points at the map's keys
};

}  // namespace wux::server
