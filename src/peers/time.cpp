// RFC 3339 times for the peer file: parsing with any offset, writing with
// the offset the time was taken in.
#include <time.h>

#include <fmt/format.h>

#include "peers/peers.hpp"

namespace wux::peers {

namespace {

using namespace std::chrono;

int32_t localOffsetAt(sys_seconds s) {
  const time_t t = static_cast<time_t>(s.time_since_epoch().count());
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Reads exactly n decimal digits at s[i]; -1 when they are not all digits.
int digits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

Error bad(std::string_view text, std::string_view why) {
  return Errorf("parsing time {} as RFC 3339: {}", fmt::format("\"{}\"", text), why);
}

}  // namespace

Time Time::Now() { return FromTimePoint(system_clock::now()); }

Time Time::FromTimePoint(system_clock::time_point tp) {
  Time t;
  t.Seconds = floor<seconds>(tp);
  t.Nanos = static_cast<int32_t>(duration_cast<nanoseconds>(tp - t.Seconds).count());
  t.Offset = localOffsetAt(t.Seconds);
  return t;
}

system_clock::time_point Time::TimePoint() const {
  using TP = system_clock::time_point;
  // The system clock's tick differs by platform (nanoseconds on Linux,
  // microseconds on macOS); 64 bits of it span at least ±292 years.
  const auto lo = floor<seconds>(TP::min()) + seconds(1);
  const auto hi = floor<seconds>(TP::max()) - seconds(1);
  if (Seconds < lo) return TP::min();
  if (Seconds > hi) return TP::max();
  return time_point_cast<TP::duration>(Seconds) + duration_cast<TP::duration>(nanoseconds(Nanos));
}

std::string Time::Format() const {
  const sys_seconds local = Seconds + seconds(Offset);
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (Nanos != 0) {
    std::string frac = fmt::format("{:09}", Nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  if (Offset == 0) return out + "Z";
  const int32_t mins = (Offset < 0 ? -Offset : Offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", Offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

Result<Time> ParseTime(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|±07:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return bad(s, "not of the form YYYY-MM-DDTHH:MM:SS");
  }
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) return bad(s, "bad digits");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad(s, "day out of range");
  if (h > 23 || mi > 59 || sec > 59) return bad(s, "time of day out of range");

  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (n == 0) return bad(s, "empty fraction");
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':') return bad(s, "bad zone offset");
    if (oh > 23 || om > 59) return bad(s, "zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad(s, "missing zone offset");
  }
  if (i != s.size()) return bad(s, "extra text");

  Time t;
  t.Seconds = sys_days{ymd} + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  t.Nanos = nanos;
  t.Offset = offset;
  return t;
}

}  // namespace wux::peers
