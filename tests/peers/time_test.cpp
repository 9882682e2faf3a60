/*
 * Checks that ParseTime, Format and IsZero agree on one Time value, and that Time::Now takes its
 * offset from the TZ variable. Each valid text is parsed, compared with an instant in Unix seconds
 * plus nanoseconds, and written back with its own offset. Invalid texts must yield an error that
 * starts with a fixed prefix. The last test changes the process-wide time zone and puts it back
 * before it checks anything.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "peers/peers.hpp"

namespace wux::peers {
namespace {

using namespace std::chrono;

TEST(Time, ParsesAnyOffsetAndWritesItBack) {
  struct Case {
    const char* in;
    const char* out;
    int64_t unix;
    int32_t nanos;
  } cases[] = {
      {"2024-05-06T07:08:09+08:00", "2024-05-06T07:08:09+08:00", 1714950489, 0},
      {"2024-05-06T07:08:09.120000000+08:00", "2024-05-06T07:08:09.12+08:00", 1714950489, 120000000},
      {"2024-05-05T23:08:09.000000001Z", "2024-05-05T23:08:09.000000001Z", 1714950489, 1},
      {"2024-05-05t17:38:09.5-05:30", "2024-05-05T17:38:09.5-05:30", 1714950489, 500000000},
      {"2024-05-05T23:08:09.1234567891z", "2024-05-05T23:08:09.123456789Z", 1714950489, 123456789},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1, 0},
      {"9999-12-31T23:59:59+01:00", "9999-12-31T23:59:59+01:00", 253402297199, 0},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const auto& c : cases) {
    // Five of the rows share the instant 1714950489, because 07:08:09 at +08:00 and 17:38:09 at
    // -05:30 are both 23:08:09 UTC. Trailing zeros of a fraction are dropped on output, and a
    // tenth digit is cut off rather than rounded.
    SCOPED_TRACE(c.in);
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Seconds.time_since_epoch().count(), c.unix);
    EXPECT_EQ(t->Nanos, c.nanos);
    EXPECT_FALSE(t->IsZero());
    EXPECT_EQ(t->Format(), c.out);
  }
}

TEST(Time, ZeroTimeMeansNever) {
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(Time{}.Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseTime("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(ParseTime("0001-01-01T01:00:00+01:00")->IsZero());  // the same instant
  EXPECT_FALSE(ParseTime("0001-01-01T00:00:00.1Z")->IsZero());
}

TEST(Time, RejectsWhatIsNotRFC3339) {
  for (const char* in : {"", "2024-05-06", "2024-05-06 07:08:09Z", "2024-05-06T07:08:09", "2024-02-30T00:00:00Z",
                         "2023-02-29T00:00:00Z", "2024-05-06T24:00:00Z", "2024-05-06T07:60:00Z",
                         "2024-05-06T07:08:60Z", "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09+0800",
                         "2024-05-06T07:08:09+24:00", "2024-05-06T07:08:09Zx", "+2024-05-06T07:08:09Z"}) {
    SCOPED_TRACE(in);
    auto t = ParseTime(in);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with("parsing time ")) << t.error().text();
  }
}

TEST(Time, NowCarriesTheLocalOffset) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards old
  // only tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", "CST-8", 1);  // POSIX form: eight hours east, no tzdata needed
  tzset();
  const auto before = system_clock::now();
  Time t = Time::Now();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // TZ is already restored here, so the offset must come from t itself.
  EXPECT_EQ(t.Offset, 8 * 3600);
  EXPECT_TRUE(t.Format().ends_with("+08:00")) << t.Format();
  EXPECT_GE(t.TimePoint(), before);
  EXPECT_LT(t.TimePoint() - before, seconds(5));
  // Written and read back, it is the same value, offset included.
  EXPECT_EQ(*ParseTime(t.Format()), t);
}

}  // namespace
}  // namespace wux::peers
