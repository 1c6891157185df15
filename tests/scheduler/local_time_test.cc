/*
 * Checks the conversions between local times and text: formatting with an offset, taking a clock
 * reading into the process's time zone, and parsing RFC 3339 stamps and the shorter layout of
 * once-only times. Expected values are built field by field, so a formatter and a parser with the
 * same mistake cannot cancel each other out.
 */
#include "scheduler/local_time.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace orv::scheduler {
namespace {

// Weekday is not filled in, so values built here serve for comparing text, minute, second and
// offset, not the weekday.
LocalTime At(int y, int mo, int d, int h, int mi, int s, int offset) {
  LocalTime t;
  t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s;
  t.OffsetSeconds = offset;
  return t;
}

TEST(FormatRFC3339, Offsets) {
  EXPECT_EQ(FormatRFC3339(At(2025, 3, 1, 9, 5, 7, 8 * 3600)), "2025-03-01T09:05:07+08:00");
  // The sign covers hours and minutes together: -19800 seconds splits into 5 h and 30 min and
  // prints as -05:30.
  EXPECT_EQ(FormatRFC3339(At(2025, 12, 31, 23, 59, 59, -(5 * 3600 + 30 * 60))),
            "2025-12-31T23:59:59-05:30");
  EXPECT_EQ(FormatRFC3339(At(2030, 1, 1, 0, 0, 0, 0)), "2030-01-01T00:00:00Z");
}

using test::ScopedTZ;

TEST(ToLocal, UsesTheLocalZone) {
  auto epoch = std::chrono::system_clock::from_time_t(0);
  {
    ScopedTZ tz("UTC0");
    LocalTime t = ToLocal(epoch);
    EXPECT_EQ(FormatRFC3339(t), "1970-01-01T00:00:00Z");
    EXPECT_EQ(t.Weekday, 4);  // a Thursday
  }
  {
    // POSIX zone strings count westward, so CST-8 lies eight hours east of UTC. 64 hours after the
    // epoch is 1970-01-03 16:00 UTC, which is midnight of the 4th here.
    ScopedTZ tz("CST-8");
    LocalTime t = ToLocal(epoch + std::chrono::hours(24 * 3 - 8));  // Sunday 00:00 local
    EXPECT_EQ(FormatRFC3339(t), "1970-01-04T00:00:00+08:00");
    EXPECT_EQ(t.Weekday, 0);
  }
}

TEST(ParseRFC3339, Accepts) {
  struct Case {
    std::string text;
    LocalTime want;
  };
  const Case cases[] = {
      {"2025-03-01T09:05:07+08:00", At(2025, 3, 1, 9, 5, 7, 8 * 3600)},
      {"2025-03-01T09:05:07Z", At(2025, 3, 1, 9, 5, 7, 0)},
      {"2025-03-01T09:05:07.123456789-05:30", At(2025, 3, 1, 9, 5, 7, -(5 * 3600 + 1800))},
      {"2024-02-29T23:59:59+00:00", At(2024, 2, 29, 23, 59, 59, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(SameMinute(*t, c.want));
    EXPECT_EQ(t->Second, c.want.Second);
    EXPECT_EQ(t->OffsetSeconds, c.want.OffsetSeconds);
  }
}

// Near misses of the accepted forms, one deviation at a time: 2025 has no 29 February, the offset
// needs its colon and an hour below 24, and a dot needs digits after it.
TEST(ParseRFC3339, Refuses) {
  for (const char* text :
       {"", "2025-03-01", "2025-03-01 09:05:07Z", "2025-03-01T09:05Z", "2025-03-01T09:05:07",
        "2025-03-01T09:05:07z", "2025-02-29T09:05:07Z", "2025-13-01T09:05:07Z",
        "2025-03-01T24:00:00Z", "2025-03-01T09:60:00Z", "2025-03-01T09:05:07+0800",
        "2025-03-01T09:05:07+24:00", "2025-03-01T09:05:07.Z", "2025-03-01T09:05:07Z ",
        "２025-03-01T09:05:07Z"}) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(ParseOnceTime, ExactLayoutOnly) {
  auto t = ParseOnceTime("2030-01-01 09:00");
  ASSERT_TRUE(t);
  EXPECT_TRUE(SameMinute(*t, At(2030, 1, 1, 9, 0, 0, 0)));
  // 2028 is a leap year, 2030 in the refused list is not.
  EXPECT_TRUE(ParseOnceTime("2028-02-29 23:59"));
  for (const char* text :
       {"", "2030-01-01 09:00:00", "2030-01-01T09:00", "2030/01/01 09:00", "2030-1-1 9:00",
        "2030-01-01 9:00", "2030-02-29 09:00", "2030-01-01 24:00", "2030-01-01 09:60",
        " 2030-01-01 09:00", "2030-01-01 09:00 ", "0 9 * * *"}) {
    auto bad = ParseOnceTime(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().message().find("YYYY-MM-DD HH:MM"), std::string::npos);
  }
}

}  // namespace
}  // namespace orv::scheduler
