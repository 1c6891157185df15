/*
 * Checks how cron text becomes an expression and how that expression is compared with a time.
 * ParseCron turns five fields into Minutes, Hours, Days, Months and Weekdays, each holding either
 * null for a plain star or a list of values, and Match then tests a LocalTime against them. The
 * times are built by hand, so neither a clock nor a time zone plays a part. Error texts are
 * compared in full, prefix and wrapped cause, so a changed character in a parser message fails
 * here.
 */
#include "scheduler/cron.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace orv::scheduler {
namespace {

// Both ends are included: Range(0, 59) has 59 - 0 + 1 = 60 values. A call needs to to be no less
// than from - 1, since a negative size would turn into a huge one.
std::vector<int> Range(int from, int to) {
  std::vector<int> v(to - from + 1);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The weekday is taken as given and not worked out from the date, with 0 for Sunday. A caller that
// wants a real calendar day has to pass a pair that agrees.
LocalTime At(int year, int month, int day, int hour, int minute, int weekday) {
  LocalTime t;
  t.Year = year, t.Month = month, t.Day = day, t.Hour = hour, t.Minute = minute;
  t.Weekday = weekday;
  return t;
}

// The optional is compared as a whole, so null (a plain star) and a list of all 60 minutes are
// different results even though both match every minute.
struct FieldCase {
  std::string expr;
  CronField minutes;
};

// A step counts from the start of its range and stops at the last value that fits: 1-10 with step
// 3 gives 1, 4, 7, 10, and 59 with step 100 gives 59 alone. The step 9223372036854775807 is the
// largest signed 64-bit number, so adding it to 50 would overflow; the parser has to end the list
// without relying on that sum.
TEST(ParseCron, MinuteFieldForms) {
  const FieldCase cases[] = {
      {"* * * * *", std::nullopt},
      {"*/15 * * * *", std::vector<int>{0, 15, 30, 45}},
      {"5/15 * * * *", std::vector<int>{5, 20, 35, 50}},  // a step from a single value runs to max
      {"59/100 * * * *", std::vector<int>{59}},
      {"1-10/3 * * * *", std::vector<int>{1, 4, 7, 10}},
      {"5-5 * * * *", std::vector<int>{5}},
      {"3,1,3 * * * *", std::vector<int>{3, 1, 3}},  // order and repeats kept
      {"007 * * * *", std::vector<int>{7}},
      {"+5 * * * *", std::vector<int>{5}},
      {"*/+20 * * * *", std::vector<int>{0, 20, 40}},
      {"*/9223372036854775807 * * * *", std::vector<int>{0}},
      {"50-59/9223372036854775807 * * * *", std::vector<int>{50}},
      {"  0\t\t9  *\n* *  ", std::vector<int>{0}},
      {"0\u30009 * * *", std::vector<int>{0}},  // ideographic space separates too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto e = ParseCron(c.expr);
    // An assertion that ends the test, because the next line dereferences the result.
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->Minutes, c.minutes);
  }
}

// Only a field that is nothing but a star becomes null. Inside a list the star is spelled out, so
// the result has 61 entries, with 1 in it twice, and Match must cope with the repeat.
TEST(ParseCron, ListWithStarHoldsOneThenEveryMinute) {
  auto e = ParseCron("1,* * * * *");
  ASSERT_TRUE(e);
  std::vector<int> want = {1};
  auto all = Range(0, 59);
  want.insert(want.end(), all.begin(), all.end());
  EXPECT_EQ(e->Minutes, want);
  for (int m = 0; m < 60; ++m) EXPECT_TRUE(e->Match(At(2025, 3, 3, 12, m, 1))) << m;
}

// A range that covers the whole field still yields a list, not null.
TEST(ParseCron, AllFieldsAndBounds) {
  auto e = ParseCron("0-59 0-23 1-31 1-12 0-6");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Minutes, Range(0, 59));
  EXPECT_EQ(e->Hours, Range(0, 23));
  EXPECT_EQ(e->Days, Range(1, 31));
  EXPECT_EQ(e->Months, Range(1, 12));
  EXPECT_EQ(e->Weekdays, Range(0, 6));
  // Steps on a star start at the field's lowest value, which is 1 for days and months: a step of
  // 10 gives days 1, 11, 21, 31, not 10, 20, 30, and a step of 6 gives months 1 and 7.
  auto star = ParseCron("*/20 */12 */10 */6 */3");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->Hours, (std::vector<int>{0, 12}));
  EXPECT_EQ(star->Days, (std::vector<int>{1, 11, 21, 31}));
  EXPECT_EQ(star->Months, (std::vector<int>{1, 7}));
  EXPECT_EQ(star->Weekdays, (std::vector<int>{0, 3, 6}));
}

// For a bad field the message is the field's name, a separator and the inner text; a wrong number
// of fields has no inner cause.
struct ErrorCase {
  std::string expr;
  std::string message;  // the whole text
  std::string inner;    // the wrapped cause; empty when nothing is wrapped
};

// The cases fix which complaint wins. A bad step is reported before a bad value, and a dash makes
// the piece a range, split at the first dash: 1--5 reads as 1 to -5, two good numbers in a bad
// range, while 1-2-3 leaves 2-3, which is no number. Size matters too: 9999999999 fits in 64 bits
// and is out of range, but 99999999999999999999 does not fit and is an invalid value.
TEST(ParseCron, Errors) {
  const ErrorCase cases[] = {
      {"", "cron 表达式需要5个字段，得到 0 个", ""},
      {"* * * *", "cron 表达式需要5个字段，得到 4 个", ""},
      {"* * * * * *", "cron 表达式需要5个字段，得到 6 个", ""},
      {"0 9 * * 7", "星期字段错误: 值 7 超出范围 [0, 6]", "值 7 超出范围 [0, 6]"},
      {"0 9 * * MON", "星期字段错误: 无效值: MON", "无效值: MON"},
      {"60 * * * *", "分钟字段错误: 值 60 超出范围 [0, 59]", "值 60 超出范围 [0, 59]"},
      {"0 24 * * *", "小时字段错误: 值 24 超出范围 [0, 23]", "值 24 超出范围 [0, 23]"},
      {"0 0 0 * *", "日期字段错误: 值 0 超出范围 [1, 31]", "值 0 超出范围 [1, 31]"},
      {"0 0 1 13 *", "月份字段错误: 值 13 超出范围 [1, 12]", "值 13 超出范围 [1, 12]"},
      {"*/0 * * * *", "分钟字段错误: 无效步进值: */0", "无效步进值: */0"},
      {"*/-1 * * * *", "分钟字段错误: 无效步进值: */-1", "无效步进值: */-1"},
      {"5/ * * * *", "分钟字段错误: 无效步进值: 5/", "无效步进值: 5/"},
      {"*/5/2 * * * *", "分钟字段错误: 无效步进值: */5/2", "无效步进值: */5/2"},
      {"x/0 * * * *", "分钟字段错误: 无效步进值: x/0", "无效步进值: x/0"},  // step first
      {"/5 * * * *", "分钟字段错误: 无效值: ", "无效值: "},
      {"5-3 * * * *", "分钟字段错误: 范围 5-3 无效，允许 [0, 59]", "范围 5-3 无效，允许 [0, 59]"},
      {"0-60 * * * *", "分钟字段错误: 范围 0-60 无效，允许 [0, 59]",
       "范围 0-60 无效，允许 [0, 59]"},
      {"0 0 0-5 * *", "日期字段错误: 范围 0-5 无效，允许 [1, 31]", "范围 0-5 无效，允许 [1, 31]"},
      {"1,,2 * * * *", "分钟字段错误: 无效值: ", "无效值: "},
      {", * * * *", "分钟字段错误: 无效值: ", "无效值: "},
      {"1,x,y * * * *", "分钟字段错误: 无效值: x", "无效值: x"},  // the first bad piece
      {"a-5 * * * *", "分钟字段错误: 无效范围: a-5", "无效范围: a-5"},
      {"1-2-3 * * * *", "分钟字段错误: 无效范围: 1-2-3", "无效范围: 1-2-3"},
      {"*-* * * * *", "分钟字段错误: 无效范围: *-*", "无效范围: *-*"},
      {"-5 * * * *", "分钟字段错误: 无效范围: -5", "无效范围: -5"},  // a sign makes a range
      {"1--5 * * * *", "分钟字段错误: 范围 1--5 无效，允许 [0, 59]",
       "范围 1--5 无效，允许 [0, 59]"},
      {"9999999999 * * * *", "分钟字段错误: 值 9999999999 超出范围 [0, 59]",
       "值 9999999999 超出范围 [0, 59]"},
      {"99999999999999999999 * * * *", "分钟字段错误: 无效值: 99999999999999999999",
       "无效值: 99999999999999999999"},
      {"*/99999999999999999999 * * * *", "分钟字段错误: 无效步进值: */99999999999999999999",
       "无效步进值: */99999999999999999999"},
      {"0-99999999999999999999 * * * *", "分钟字段错误: 无效范围: 0-99999999999999999999",
       "无效范围: 0-99999999999999999999"},
      {"\uff15 * * * *", "分钟字段错误: 无效值: \uff15", "无效值: \uff15"},  // fullwidth 5
      {"0 \u0663 * * *", "小时字段错误: 无效值: \u0663", "无效值: \u0663"},  // Arabic-Indic 3
      {"5 L * * *", "小时字段错误: 无效值: L", "无效值: L"},
      {"0 0 ? * *", "日期字段错误: 无效值: ?", "无效值: ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto e = ParseCron(c.expr);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
    EXPECT_EQ(e.error().code(), ErrorCode::kInvalid);
    if (c.inner.empty()) {
      EXPECT_EQ(e.error().cause(), nullptr);
    } else {
      // Must hold before the cause is dereferenced on the next line.
      ASSERT_NE(e.error().cause(), nullptr);
      EXPECT_EQ(e.error().cause()->message(), c.inner);
    }
  }
}

// A very long list has to parse, and repeats are not merged: one 7 plus 10000 more gives 10001
// entries.
TEST(ParseCron, TenThousandCommas) {
  std::string field = "7";
  for (int i = 0; i < 10000; ++i) field += ",7";
  auto e = ParseCron(field + " * * * *");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Minutes->size(), 10001u);
  EXPECT_TRUE(e->Match(At(2025, 3, 3, 0, 7, 1)));
  EXPECT_FALSE(e->Match(At(2025, 3, 3, 0, 8, 1)));

  // 10000 commas enclose 10001 empty pieces, yet the message reports a single one.
  auto bad = ParseCron(std::string(10000, ',') + " * * * *");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "分钟字段错误: 无效值: ");
}

// The result has two layers: the outer one tells success from failure, the inner one tells a list
// from a star. Hence the double dereference below. Values stay in written order, unsorted, and the
// error lacks the field name that ParseCron puts in front.
TEST(ParseField, StarIsNullAndPiecesAppend) {
  auto star = parseField("*", 0, 59);
  ASSERT_TRUE(star);
  EXPECT_FALSE(star->has_value());
  auto list = parseField("50-52,1", 0, 59);
  ASSERT_TRUE(list);
  EXPECT_EQ(**list, (std::vector<int>{50, 51, 52, 1}));
  // An empty field is one empty piece, not an empty list.
  auto empty = parseField("", 0, 59);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "无效值: ");
}

TEST(CronMatch, EveryQuarterHour) {
  auto e = ParseCron("*/15 * * * *");
  ASSERT_TRUE(e);
  for (int m = 0; m < 60; ++m) {
    EXPECT_EQ(e->Match(At(2025, 3, 3, 7, m, 1)), m % 15 == 0) << m;
  }
}

TEST(CronMatch, WorkdayMornings) {
  auto e = ParseCron("0 9 * * 1-5");
  ASSERT_TRUE(e);
  // 2025-03-02 is a Sunday.
  for (int wd = 0; wd < 7; ++wd) {
    // Day and weekday move together: wd 0 is Sunday the 2nd and wd 6 is Saturday the 8th, so five
    // of the seven days match.
    EXPECT_EQ(e->Match(At(2025, 3, 2 + wd, 9, 0, wd)), wd >= 1 && wd <= 5) << wd;
  }
  // Monday the 3rd is a workday, so only the minute is wrong here, and only the hour on the next
  // line.
  EXPECT_FALSE(e->Match(At(2025, 3, 3, 9, 1, 1)));
  EXPECT_FALSE(e->Match(At(2025, 3, 3, 10, 0, 1)));
}

// Classic cron accepts either day field when both are restricted. Here all fields have to agree,
// so this expression fires only on a first of the month that is a Monday.
TEST(CronMatch, DayOfMonthAndWeekdayMustBothHold) {
  auto e = ParseCron("0 9 1 * 1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Match(At(2025, 9, 1, 9, 0, 1)));   // Monday the first
  EXPECT_FALSE(e->Match(At(2025, 3, 1, 9, 0, 6)));  // the first, a Saturday
  EXPECT_FALSE(e->Match(At(2025, 3, 3, 9, 0, 1)));  // a Monday, the third
}

TEST(CronMatch, ThirtyFirstOfFebruaryNeverMatches) {
  auto e = ParseCron("0 0 31 2 *");
  ASSERT_TRUE(e);
  for (int year : {2024, 2025}) {
    int days = year == 2024 ? 29 : 28;
    // The weekday passed is not the real one; it has no effect because that field is a star.
    for (int d = 1; d <= days; ++d) EXPECT_FALSE(e->Match(At(year, 2, d, 0, 0, d % 7)));
  }
  // The day is right this time, and the month field alone rejects it.
  EXPECT_FALSE(e->Match(At(2025, 3, 31, 0, 0, 1)));
}

}  // namespace
}  // namespace orv::scheduler
