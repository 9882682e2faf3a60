// The meeting's time limit. The test build (WUX_TEST_HOOKS, the
// wux-testhooks program only) lets WUX_TEST_MEETING_SECONDS shorten it so a
// friend who never comes can be tested without waiting ten minutes; the
// shipped wux ignores that variable.
#include <cstdlib>

#include "cli/meeting.hpp"

namespace wux::cli {

std::chrono::seconds meetingLimit(std::chrono::seconds normal) {
#ifdef WUX_TEST_HOOKS
  if (const char* s = std::getenv("WUX_TEST_MEETING_SECONDS"); s && *s) return std::chrono::seconds(std::atoi(s));
#endif
  return normal;
}

}  // namespace wux::cli
