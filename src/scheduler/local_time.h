// Points in time as the scheduler reads and writes them: broken down in one
// time zone, written as RFC 3339 ("2025-03-01T09:00:00+08:00", "Z" for UTC)
// and, for once-only schedules, read from "YYYY-MM-DD HH:MM".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::scheduler {

// A point in time broken down in its own time zone.
struct LocalTime {
  int Year = 1970;
  int Month = 1;  // 1 to 12
  int Day = 1;    // 1 to 31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int Weekday = 4;        // Sunday 0 to Saturday 6
  int OffsetSeconds = 0;  // east of UTC
};

// `t` in the process's local time zone.
LocalTime ToLocal(std::chrono::system_clock::time_point t);
// The current local time.
LocalTime LocalNow();

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" for a zero offset, else "+HH:MM" or
// "-HH:MM".
std::string FormatRFC3339(const LocalTime& t);

// Reads an RFC 3339 time ("T" between date and time, optional fraction of a
// second, "Z" or a numeric offset). The fields are those written in the
// text; Weekday is left at its default.
Result<LocalTime> ParseRFC3339(std::string_view text);

// Reads a once-only time "YYYY-MM-DD HH:MM" (exactly this layout, a date that
// exists). Only the date, hour and minute are filled.
Result<LocalTime> ParseOnceTime(std::string_view text);

// The wall-clock minutes that the local clock jumped over in the minute
// before `now`: when the zone's offset grew then (the start of summer time),
// the minutes of the gap, in order (Second 0, Weekday filled). Empty
// otherwise, and for a `now` whose offset is not the local zone's at that
// instant.
std::vector<LocalTime> SkippedMinutes(const LocalTime& now);

// Year, month, day, hour and minute equal.
bool SameMinute(const LocalTime& a, const LocalTime& b);

}  // namespace orv::scheduler
