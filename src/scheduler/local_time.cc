/*
 * Converts between instants, broken-down times and their text forms, and finds the minutes a clock
 * change left out. Both parsers read the date through ReadDate and then check the rest by fixed
 * positions, so a missing leading zero is an error. Zone rules come from the C library through
 * ToLocal; the parsers only copy the fields as written. SkippedMinutes compares two ToLocal
 * results and counts on a zone-free scale of wall seconds.
 */
#include "scheduler/local_time.h"

#include <cstdlib>
#include <ctime>

#include "base/log.h"

namespace orv::scheduler {
namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Reads exactly `n` ASCII digits at s[pos]; -1 when they are not all digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  // Positions past the end give -1 as well, so callers may read their fields first and check the
  // length afterwards.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> ParseError(std::string_view text, std::string_view layout,
                                  std::string_view why) {
  return Fail(Sprintf("parsing time %s as %s: %.*s", Quote(text).c_str(), Quote(layout).c_str(),
                      static_cast<int>(why.size()), why.data()),
              ErrorCode::kInvalid);
}

// Reads "YYYY-MM-DD" at the start of `s` into t; the reason on failure.
const char* ReadDate(std::string_view s, LocalTime& t) {
  int y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  if (y < 0 || m < 0 || d < 0 || s.size() < 10 || s[4] != '-' || s[7] != '-') return "bad date";
  if (m < 1 || m > 12) return "month out of range";
  // The month has been checked by now, as DaysIn requires. 2024-02-29 passes, 2025-02-29 does not.
  if (d < 1 || d > DaysIn(m, y)) return "day out of range";
  t.Year = y, t.Month = m, t.Day = d;
  return nullptr;
}

// The fields of a broken-down time, at `offset` seconds east of UTC.
LocalTime fromTm(const std::tm& tm, int offset) {
  LocalTime out;
  out.Year = tm.tm_year + 1900;
  out.Month = tm.tm_mon + 1;
  out.Day = tm.tm_mday;
  out.Hour = tm.tm_hour;
  out.Minute = tm.tm_min;
  out.Second = tm.tm_sec;
  out.Weekday = tm.tm_wday;
  out.OffsetSeconds = offset;
  return out;
}

}  // namespace

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_gmtoff already includes summer time, so the offset is the one in force at that instant.
  return fromTm(tm, static_cast<int>(tm.tm_gmtoff));
}

LocalTime LocalNow() { return ToLocal(std::chrono::system_clock::now()); }

std::string FormatRFC3339(const LocalTime& t) {
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  if (t.OffsetSeconds == 0) return out + "Z";
  // Split without the sign, which is written separately: -12600 gives 210 minutes and so "-03:30".
  // Odd seconds of an offset are dropped.
  int off = std::abs(t.OffsetSeconds) / 60;
  return out + Sprintf("%c%02d:%02d", t.OffsetSeconds < 0 ? '-' : '+', off / 60, off % 60);
}

Result<LocalTime> ParseRFC3339(std::string_view s) {
  static constexpr std::string_view kLayout = "YYYY-MM-DDTHH:MM:SSZ07:00";
  LocalTime t;
  if (const char* why = ReadDate(s, t)) return ParseError(s, kLayout, why);
  int h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (s.size() < 19 || s[10] != 'T' || h < 0 || mi < 0 || sec < 0 || s[13] != ':' || s[16] != ':')
    return ParseError(s, kLayout, "bad time of day");
  if (h > 23 || mi > 59 || sec > 59) return ParseError(s, kLayout, "time out of range");
  t.Hour = h, t.Minute = mi, t.Second = sec;
  size_t pos = 19;
  // The fraction is checked for at least one digit and then dropped, as LocalTime holds whole
  // seconds.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == start) return ParseError(s, kLayout, "bad fraction of a second");
  }
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    t.OffsetSeconds = 0;
    return t;
  }
  int oh = Digits(zone, 1, 2), om = Digits(zone, 4, 2);
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || oh < 0 || om < 0)
    return ParseError(s, kLayout, "bad time zone");
  if (oh > 23 || om > 59) return ParseError(s, kLayout, "time zone offset out of range");
  // The sign covers hours and minutes alike: "-03:30" gives -12600. "-00:00" gives 0 and would be
  // written back as "Z".
  t.OffsetSeconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return t;
}

Result<LocalTime> ParseOnceTime(std::string_view s) {
  static constexpr std::string_view kLayout = "YYYY-MM-DD HH:MM";
  LocalTime t;
  if (const char* why = ReadDate(s, t)) return ParseError(s, kLayout, why);
  int h = Digits(s, 11, 2), mi = Digits(s, 14, 2);
  // The exact length refuses trailing text, such as seconds or a zone.
  if (s.size() != 16 || s[10] != ' ' || s[13] != ':' || h < 0 || mi < 0)
    return ParseError(s, kLayout, "not of this layout");
  if (h > 23) return ParseError(s, kLayout, "hour out of range");
  if (mi > 59) return ParseError(s, kLayout, "minute out of range");
  t.Hour = h, t.Minute = mi;
  return t;
}

namespace {

// The wall-clock fields of `t` as if they were UTC, in seconds.
int64_t wallSeconds(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.Year - 1900;
  tm.tm_mon = t.Month - 1;
  tm.tm_mday = t.Day;
  tm.tm_hour = t.Hour;
  tm.tm_min = t.Minute;
  tm.tm_sec = t.Second;
  return static_cast<int64_t>(::timegm(&tm));
}

// The wall-clock fields of `seconds` (as by wallSeconds).
LocalTime fromWallSeconds(int64_t seconds, int offset) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fromTm(tm, offset);
}

}  // namespace

// Looks back one minute only, so a gap is reported just for a `now` within the first minute after
// the jump. For a jump from 02:00 to 03:00 and `now` at 03:00:20, `before` is 01:59:20 and the
// result runs from 02:00 to 02:59.
std::vector<LocalTime> SkippedMinutes(const LocalTime& now) {
  std::vector<LocalTime> out;
  int64_t wall = wallSeconds(now);
  auto instant =
      std::chrono::system_clock::time_point(std::chrono::seconds(wall - now.OffsetSeconds));
  // Only a time of the local zone tells where that zone's gaps lie.
  if (ToLocal(instant).OffsetSeconds != now.OffsetSeconds) return out;
  LocalTime before = ToLocal(instant - std::chrono::minutes(1));
  int grew = now.OffsetSeconds - before.OffsetSeconds;
  // A shrinking offset repeats minutes instead of skipping them, so there is nothing to list.
  if (grew <= 0) return out;
  // The wall minutes after the one of `before`, up to the one of `now`.
  int64_t from = wallSeconds(before) / 60 + 1;
  int64_t to = wall / 60;
  // The minute of `now` itself is left out, as the clock does show it. The size limit caps the
  // list at one day of minutes, however large the jump.
  for (int64_t m = from; m < to && out.size() < 24 * 60; ++m)
    out.push_back(fromWallSeconds(m * 60, now.OffsetSeconds));
  return out;
}

// Offsets are not compared, so both passes through an hour repeated at the end of summer time
// count as the same minute.
bool SameMinute(const LocalTime& a, const LocalTime& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour &&
         a.Minute == b.Minute;
}

}  // namespace orv::scheduler
