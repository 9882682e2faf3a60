// Counters of the service for a Prometheus scrape: requests by route and
// status, a latency histogram per route, held polls, store errors and the
// connection table's figures. Lock-free counters; any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "base/context.hpp"

namespace wux::server {

class Metrics {
 public:
  enum Route { Publish, Poll, Held, Health, Other, Watch, HeldWatch, kRoutes };

  void Count(Route r, int status, Duration took);
  void StoreError() { storeErrors_.fetch_add(1, std::memory_order_relaxed); }

  // The figures kept elsewhere, read at scrape time.
  struct Gauges {
    size_t liveTokens = 0;
    bool liveTokensKnown = true;
    size_t openConnections = 0;
    size_t heldPolls = 0;
    size_t shed = 0;
    size_t refused = 0;
  };
  // The Prometheus text exposition format (version 0.0.4).
  std::string Render(const Gauges& g) const;

  static constexpr std::array<int, 12> kStatuses = {200, 400, 403, 404, 405, 409, 413, 429, 431, 499, 503, 0};
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    10};

 private:
  struct PerRoute {
    std::array<std::atomic<uint64_t>, kStatuses.size()> byStatus{};
    std::array<std::atomic<uint64_t>, kBuckets.size()> buckets{};  // cumulative at render time
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sumMicros{0};
  };
  std::array<PerRoute, kRoutes> routes_;
  std::atomic<uint64_t> storeErrors_{0};
};

}  // namespace wux::server
