// The receive window, as sequences of counters and what each must get.
#include <gtest/gtest.h>

#include "wg/replay.hpp"

namespace wux::wg {
namespace {

// One counter offered to the window and the verdict that both Check and Accept must give. Steps in
// a case depend on their order, because one window carries its state through them all.
struct Step {
  uint64_t counter;
  bool accepted;
};

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  // Case bounds are written relative to W: once W + 10 is accepted, 11 lies W - 1 behind and still
  // passes, while 10 lies W behind and is refused.
  const uint64_t W = kReplayWindow;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order, then a repeat", {{0, true}, {1, true}, {2, true}, {1, false}, {0, false}, {3, true}}},
      {"out of order within the window", {{5, true}, {2, true}, {4, true}, {2, false}, {3, true}, {5, false}}},
      {"a jump, then the gap filled", {{0, true}, {1000, true}, {999, true}, {1, true}, {1, false}, {1000, false}}},
      {"just inside and just outside", {{W + 10, true}, {11, true}, {10, false}, {9, false}, {W + 9, true}}},
      {"a jump of more than the window forgets everything behind",
       {{3, true}, {10 * W, true}, {3, false}, {10 * W - W + 1, true}, {10 * W - W, false}}},
      {"words reused after sliding start empty",
       {{64, true}, {64 + 8192, true}, {64 + 8192 - 1, true}, {64 + 8192 + 64, true}, {64 + 8192 + 63, true}}},
      {"the limit and beyond", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~uint64_t{0}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const Step& s : c.steps) {
      // Check has to run before Accept, which records the counter; the other way round, Check
      // would meet a repeat and refuse it.
      EXPECT_EQ(w.Check(s.counter), s.accepted) << "check " << s.counter;
      EXPECT_EQ(w.Accept(s.counter), s.accepted) << "accept " << s.counter;
    }
  }
}

TEST(ReplayWindow, CheckChangesNothing) {
  ReplayWindow w;
  ASSERT_TRUE(w.Accept(7));
  // The answer may be yes for a counter far ahead, yet the highest must stay 7.
  EXPECT_TRUE(w.Check(1u << 20));
  EXPECT_TRUE(w.Accept(6));  // still inside: the check did not slide the window
  EXPECT_EQ(w.Highest(), 7u);
}

}  // namespace
}  // namespace wux::wg
