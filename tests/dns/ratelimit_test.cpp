#include "dns/ratelimit.hpp"

#include <gtest/gtest.h>

namespace wux::dns {
namespace {

using namespace std::chrono_literals;
using V = RateLimiter::Verdict;

const Addr kA = MustParseAddr("10.72.0.2");
const Addr kB = MustParseAddr("10.72.0.3");

int admitted(RateLimiter& rl, const Addr& who, int n, TimePoint now) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += rl.Admit(who, now) == V::Allow;
  return ok;
}

TEST(RateLimiter, ClientGetsItsBurstThenItsRate) {
  const TimePoint t0{};
  RateLimiter rl({.clientRate = 10, .clientBurst = 5, .totalRate = 1000, .totalBurst = 1000}, t0);
  EXPECT_EQ(admitted(rl, kA, 50, t0), 5);
  EXPECT_EQ(rl.Admit(kA, t0), V::ClientLimited);
  EXPECT_EQ(admitted(rl, kA, 50, t0 + 500ms), 5);  // 10/s for half a second
  EXPECT_EQ(admitted(rl, kA, 50, t0 + 1h), 5);     // never more than the burst saved up
  // Another client has its own bucket.
  EXPECT_EQ(admitted(rl, kB, 50, t0 + 1h), 5);
}

TEST(RateLimiter, TotalBoundsAllClientsTogether) {
  const TimePoint t0{};
  RateLimiter rl({.clientRate = 100, .clientBurst = 100, .totalRate = 1, .totalBurst = 8}, t0);
  EXPECT_EQ(admitted(rl, kA, 6, t0), 6);
  EXPECT_EQ(admitted(rl, kB, 6, t0), 2);
  EXPECT_EQ(rl.Admit(kB, t0), V::TotalLimited);
  // A refused query costs the client nothing.
  EXPECT_EQ(admitted(rl, kB, 100, t0 + 1h), 8);
}

TEST(RateLimiter, NewAddressesCannotPushOutLimitedClients) {
  const TimePoint t0{};
  RateLimiter rl({.clientRate = 1, .clientBurst = 2, .totalRate = 1e6, .totalBurst = 1e6, .maxClients = 2}, t0);
  EXPECT_EQ(admitted(rl, kA, 2, t0), 2);
  EXPECT_EQ(admitted(rl, kB, 2, t0), 2);
  // Table full of clients that are being limited: a stranger gets nothing
  // and A's empty bucket is not traded for a fresh one.
  EXPECT_EQ(rl.Admit(MustParseAddr("10.72.0.9"), t0), V::ClientLimited);
  EXPECT_EQ(rl.Admit(kA, t0), V::ClientLimited);
  // Once A and B have refilled, their entries make room.
  EXPECT_EQ(rl.Admit(MustParseAddr("10.72.0.9"), t0 + 10s), V::Allow);
  EXPECT_LE(rl.Clients(), 2u);
}

}  // namespace
}  // namespace wux::dns
