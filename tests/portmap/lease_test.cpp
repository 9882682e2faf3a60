/*
 * Drives Lease through a table of grants, failed renewals and due checks at made-up times, so no
 * test waits on a clock. After every event the lease must also name its next wake time. The rows
 * show the rule: renew at half the granted life, after a failure try again at half of what is
 * left, and expire at the end.
 */
#include "portmap/lease.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wux::portmap {
namespace {

using namespace std::chrono_literals;
using Step = Lease::Step;

// One event fed to the lease at a time offset (seconds from t0), and what
// it must say then.
struct Ev {
  enum What { Grant, Fail, Due } what;
  double at;
  double life = 0;  // Grant: granted lifetime
  Step want = Step::Wait;   // Due
  // Checked after grants and failures as well, not only after Due.
  double wake = -1;         // then NextWake (-1: none)
};

TEST(Lease, RenewsAtHalfLifeAndRetriesUntilItRunsOut) {
  const TimePoint t0{};
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); };
  struct Case {
    std::string name;
    std::vector<Ev> evs;
  };
  // A failure at 3604 leaves 3596 seconds, so the next try is at 3604 + 1798 = 5402; one at 5402
  // leads to 6301. Close to the end halving stops: from 99.5 it would give 99.75, but the wake is
  // the expiry at 100.
  const std::vector<Case> cases = {
      {"renewed at half life, again after the renewal",
       {{Ev::Grant, 0, 7200, Step::Wait, 3600},
        {Ev::Due, 3599, 0, Step::Wait, 3600},
        {Ev::Due, 3600, 0, Step::Renew, 7200},
        {Ev::Due, 3601, 0, Step::Wait, 7200},  // once per due time
        {Ev::Grant, 3602, 7200, Step::Wait, 7202}}},
      {"a failed renewal tries again at half of what is left",
       {{Ev::Grant, 0, 7200, Step::Wait, 3600},
        {Ev::Due, 3600, 0, Step::Renew, 7200},
        {Ev::Fail, 3604, 0, Step::Wait, 5402},
        {Ev::Due, 5402, 0, Step::Renew, 7200},
        {Ev::Fail, 5402, 0, Step::Wait, 6301}}},
      {"runs out when no renewal came through",
       {{Ev::Grant, 0, 100, Step::Wait, 50},
        {Ev::Due, 50, 0, Step::Renew, 100},
        {Ev::Fail, 99.5, 0, Step::Wait, 100},  // never past the expiry
        {Ev::Due, 100, 0, Step::Expired, -1},
        {Ev::Due, 200, 0, Step::Expired, -1}}},
      {"more than we asked for counts as what we asked for",
       {{Ev::Grant, 0, 86400, Step::Wait, 3600}, {Ev::Due, 7200, 0, Step::Expired, -1}}},
      {"a very short lease is not renewed in a burst",
       {{Ev::Grant, 0, 1, Step::Wait, 1}, {Ev::Due, 0.5, 0, Step::Wait, 1}}},
      {"a lifetime of zero is no lease", {{Ev::Grant, 0, 0, Step::Wait, -1}, {Ev::Due, 0, 0, Step::Expired, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lease l;
    for (size_t i = 0; i < c.evs.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const Ev& e = c.evs[i];
      switch (e.what) {
        case Ev::Grant:
          // The last argument is the lifetime that was asked for and caps the grant: 86400 counts
          // as 7200, hence the renewal at 3600.
          l.Granted(at(e.at), std::chrono::duration_cast<Duration>(std::chrono::duration<double>(e.life)), 7200s);
          break;
        case Ev::Fail: l.RenewFailed(at(e.at)); break;
        case Ev::Due: EXPECT_EQ(l.Due(at(e.at)), e.want); break;
      }
      if (e.wake < 0) {
        EXPECT_FALSE(l.NextWake());
      } else {
        ASSERT_TRUE(l.NextWake());
        EXPECT_EQ(*l.NextWake(), at(e.wake));
      }
    }
  }
}

}  // namespace
}  // namespace wux::portmap
