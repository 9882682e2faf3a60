#include "path/liveness.hpp"

#include <gtest/gtest.h>

namespace wux::path {
namespace {

using namespace std::chrono_literals;
using A = Liveness::Action;

// Runs the watch from t0 to t0 + until, ticking whenever it asks and
// feeding "heard" at the given offsets; returns the actions with their times.
std::vector<std::pair<Duration, A>> drive(std::vector<Duration> heard, Duration until) {
  const TimePoint t0{};
  Liveness l(t0);
  std::vector<std::pair<Duration, A>> out;
  size_t h = 0;
  for (;;) {
    TimePoint next = l.Next();
    if (h < heard.size() && t0 + heard[h] <= next) {
      l.Heard(t0 + heard[h++]);
      continue;
    }
    if (next == TimePoint::max() || next - t0 > until) break;
    A a = l.Tick(next);
    if (a != A::Nothing) out.emplace_back(next - t0, a);
  }
  return out;
}

TEST(Liveness, QuietPathIsProbedThenDeclaredDeadWithinFifteenSeconds) {
  auto got = drive({}, 60s);
  std::vector<std::pair<Duration, A>> want = {{5s, A::Probe},  {7s, A::Probe},  {9s, A::Probe},
                                              {11s, A::Probe}, {13s, A::Probe}, {15s, A::Dead}};
  EXPECT_EQ(got, want);
}

TEST(Liveness, TrafficKeepsThePathAliveAndRestartsTheCount) {
  // Heard at 4 s and 12 s: probes start 5 s after the last one, death 15 s after it.
  auto got = drive({4s, 12s}, 60s);
  std::vector<std::pair<Duration, A>> want = {{9s, A::Probe},  {11s, A::Probe}, {17s, A::Probe}, {19s, A::Probe},
                                              {21s, A::Probe}, {23s, A::Probe}, {25s, A::Probe}, {27s, A::Dead}};
  EXPECT_EQ(got, want);
}

TEST(Liveness, DeadStaysDeadUntilReset) {
  const TimePoint t0{};
  Liveness l(t0);
  EXPECT_EQ(l.Tick(t0 + 15s), A::Dead);
  l.Heard(t0 + 16s);
  EXPECT_TRUE(l.dead());
  EXPECT_EQ(l.Tick(t0 + 17s), A::Nothing);
  l.Reset(t0 + 20s);
  EXPECT_FALSE(l.dead());
  EXPECT_EQ(l.Tick(t0 + 24s), A::Nothing);
  EXPECT_EQ(l.Tick(t0 + 25s), A::Probe);
}

}  // namespace
}  // namespace wux::path
