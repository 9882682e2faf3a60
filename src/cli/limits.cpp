// The meeting's time limit. The test build (WUX_TEST_HOOKS, the
// wux-testhooks program only) lets WUX_TEST_MEETING_SECONDS shorten it so a
// friend who never comes can be tested without waiting ten minutes; the
// shipped wux ignores that variable.
#include <cstdio>
#include <cstdlib>

#include "base/loop.hpp"
#include "cli/meeting.hpp"
#include "cli/run.hpp"

namespace wux::cli {

std::chrono::seconds meetingLimit(std::chrono::seconds normal) {
#ifdef WUX_TEST_HOOKS
  if (const char* s = std::getenv("WUX_TEST_MEETING_SECONDS"); s && *s) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (*end == '\0' && v > 0 && v <= normal.count()) return std::chrono::seconds(v);
  }
#endif
  return normal;
}

}  // namespace wux::cli

namespace wux::cli {

// The pause ends early when a signal ends the run: what the test wants to
// see is the unwinding of a run interrupted at this step.
void testPause(const CommandRun& run, std::string_view where) {
#ifdef WUX_TEST_HOOKS
  const char* at = std::getenv("WUX_TEST_PAUSE");
  if (!at || where != at) return;
  std::fprintf(stderr, "wux-test: paused at %s\n", at);
  std::fflush(stderr);
  (void)Loop::Current().Sleep(run.ctx(), std::chrono::seconds(3));
#else
  (void)run;
  (void)where;
#endif
}

}  // namespace wux::cli
