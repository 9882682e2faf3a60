// The meeting's time limit. The test build (WUX_TEST_HOOKS, the
// wux-testhooks program only) lets WUX_TEST_MEETING_SECONDS shorten it so a
// friend who never comes can be tested without waiting ten minutes; the
// shipped wux ignores that variable.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/meeting.hpp"

namespace wux::cli {

std::chrono::seconds meetingLimit(std::chrono::seconds normal) {
#ifdef WUX_TEST_HOOKS
  if (const char* s = std::getenv("WUX_TEST_MEETING_SECONDS"); s && *s) return std::chrono::seconds(std::atoi(s));
#endif
  return normal;
}

}  // namespace wux::cli

namespace wux::cli {

void testPause(std::string_view where) {
#ifdef WUX_TEST_HOOKS
  const char* at = std::getenv("WUX_TEST_PAUSE");
  if (!at || where != at) return;
  std::fprintf(stderr, "wux-test: paused at %s\n", at);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::seconds(3));
#else
  (void)where;
#endif
}

}  // namespace wux::cli
