#include <gtest/gtest.h>

#include "server/store.hpp"

namespace wux::server {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const std::string& id) { return {id, "S0VZ", {"192.0.2.1:1"}, ""}; }

TEST(MemoryStore, RenewsOnPublishAndForgetsAfterTheTTL) {
  auto s = NewMemoryStore({10s, 2, 2});
  const TimePoint t0 = Clock::now();
  ASSERT_EQ(s->Put("tok1", ep("A"), t0), PutStatus::Stored);
  ASSERT_EQ(s->Put("tok2", ep("A"), t0), PutStatus::Stored);
  EXPECT_EQ(s->Put("tok3", ep("A"), t0), PutStatus::TooManyTokens);
  // A second publish renews tok1 only.
  ASSERT_EQ(s->Put("tok1", ep("B"), t0 + 8s), PutStatus::Stored);
  EXPECT_EQ(s->Other("tok2", "X", t0 + 10s), std::nullopt);  // expired, not yet swept
  EXPECT_EQ(s->Sweep(t0 + 10s), 1u);
  EXPECT_EQ(s->Size(), 1u);
  EXPECT_EQ(s->Other("tok1", "B", t0 + 17s)->PeerID, "A");
  EXPECT_EQ(s->Put("tok3", ep("A"), t0 + 17s), PutStatus::Stored);
  EXPECT_EQ(s->Sweep(t0 + 18s), 1u);
  EXPECT_EQ(s->Other("tok1", "B", t0 + 18s), std::nullopt);
}

}  // namespace
}  // namespace wux::server
