/*
 * Counts requests in relaxed atomics and writes them out as text for a scrape. Count files a
 * request under its route: one status slot, at most one latency bucket, the request count and the
 * summed time. Render loads the same counters, turns the buckets into running totals and adds the
 * Gauges its caller passes in. It takes no lock and no snapshot, so a scrape that overlaps Count
 * may show only part of that request.
 */
#include "server/metrics.hpp"

#include <fmt/format.h>

namespace wux::server {

namespace {

// Indexed by the Route value, so the order has to follow the enum; a new route needs its name at
// the same position.
constexpr const char* kRouteNames[] = {"publish", "poll", "held_poll", "healthz", "other", "watch", "held_watch"};

}  // namespace

void Metrics::Count(Route r, int status, Duration took) {
  PerRoute& p = routes_[r];
  // The last slot, whose table value is 0, is the fallback: a 500, say, is not listed and lands
  // there. The loop stops short of that slot.
  size_t si = kStatuses.size() - 1;  // "other"
  for (size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) si = i;
  }
  p.byStatus[si].fetch_add(1, std::memory_order_relaxed);
  const double secs = std::chrono::duration<double>(took).count();
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    // Only the first bound that holds the time is raised: 3 ms goes to 0.005 alone. Anything above
    // 10 s enters no bucket and shows up only in the count.
    if (secs <= kBuckets[i]) {
      p.buckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  p.count.fetch_add(1, std::memory_order_relaxed);
  p.sumMicros.fetch_add(static_cast<uint64_t>(secs * 1e6), std::memory_order_relaxed);
}

std::string Metrics::Render(const Gauges& g) const {
  std::string out;
  auto header = [&](const char* name, const char* type, const char* help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  header("wux_rendezvous_requests_total", "counter", "Requests answered, by route and status.");
  for (size_t r = 0; r < kRoutes; ++r) {
    for (size_t s = 0; s < kStatuses.size(); ++s) {
      const uint64_t n = routes_[r].byStatus[s].load(std::memory_order_relaxed);
      // Combinations not seen yet are left out, which keeps the output from listing every route
      // with every status.
      if (n == 0) continue;
      const std::string status = kStatuses[s] ? std::to_string(kStatuses[s]) : "other";
      out += fmt::format("wux_rendezvous_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", kRouteNames[r],
                         status, n);
    }
  }
  header("wux_rendezvous_request_duration_seconds", "histogram",
         "Time from a request's first byte to its answer (held polls: including the hold).");
  for (size_t r = 0; r < kRoutes; ++r) {
    const PerRoute& p = routes_[r];
    uint64_t cum = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      // Prometheus wants each bucket to include the smaller ones, so the separate counts are added
      // up here.
      cum += p.buckets[i].load(std::memory_order_relaxed);
      out += fmt::format("wux_rendezvous_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n",
                         kRouteNames[r], kBuckets[i], cum);
    }
    const uint64_t count = p.count.load(std::memory_order_relaxed);
    // The total count serves as +Inf, which brings in the requests slower than the last bound.
    out += fmt::format("wux_rendezvous_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n",
                       kRouteNames[r], count);
    out += fmt::format("wux_rendezvous_request_duration_seconds_sum{{route=\"{}\"}} {:.6f}\n", kRouteNames[r],
                       p.sumMicros.load(std::memory_order_relaxed) / 1e6);
    out += fmt::format("wux_rendezvous_request_duration_seconds_count{{route=\"{}\"}} {}\n", kRouteNames[r], count);
  }
  header("wux_rendezvous_held_polls", "gauge", "Polls held open right now.");
  out += fmt::format("wux_rendezvous_held_polls {}\n", g.heldPolls);
  // When the number is not known the gauge is left out altogether, since a 0 would read as an
  // empty store.
  if (g.liveTokensKnown) {
    header("wux_rendezvous_live_tokens", "gauge", "Tokens in the store (expired ones not yet swept included).");
    out += fmt::format("wux_rendezvous_live_tokens {}\n", g.liveTokens);
  }
  header("wux_rendezvous_store_errors_total", "counter", "Store operations that failed or timed out.");
  out += fmt::format("wux_rendezvous_store_errors_total {}\n", storeErrors_.load(std::memory_order_relaxed));
  header("wux_rendezvous_open_connections", "gauge", "Open client connections.");
  out += fmt::format("wux_rendezvous_open_connections {}\n", g.openConnections);
  header("wux_rendezvous_connections_shed_total", "counter", "Idle connections closed to make room.");
  out += fmt::format("wux_rendezvous_connections_shed_total {}\n", g.shed);
  header("wux_rendezvous_connections_refused_total", "counter",
         "Connections refused: the table or the client's address was full.");
  out += fmt::format("wux_rendezvous_connections_refused_total {}\n", g.refused);
  return out;
}

}  // namespace wux::server
