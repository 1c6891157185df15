/*
 * Turns five-field cron text into lists of allowed numbers and tests broken-down times against
 * them. ParseCron hands the fields to parseField, which cuts them at commas and has parsePart
 * expand the pieces; the first error ends the parse and travels back up. CronExpr::Match then
 * works on the finished lists alone and never looks at the text again.
 */
#include "scheduler/cron.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "base/text.h"

namespace orv::scheduler {
namespace {

std::string Str(std::string_view s) { return std::string(s); }

// A decimal integer: an optional sign and at least one ASCII digit, leading
// zeros allowed, within the range of a 64-bit integer.
std::optional<int64_t> Atoi(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulated as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Tests for overflow before multiplying. With v at -922337203685477580 a digit 8 passes and
    // gives exactly INT64_MIN, while a 9 moves the limit to -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

Error Invalid(std::string message) { return Error(std::move(message), ErrorCode::kInvalid); }

}  // namespace

Result<std::vector<int>> parsePart(std::string_view part, int min, int max) {
  int64_t step = 1;
  std::string_view rangeText = part;
  const size_t slash = part.find('/');
  const bool hasStep = slash != std::string_view::npos;
  if (hasStep) {
    auto s = Atoi(part.substr(slash + 1));
    if (!s || *s < 1) return std::unexpected(Invalid("无效步进值: " + Str(part)));
    step = *s;
    rangeText = part.substr(0, slash);
  }

  int64_t start, end;
  if (rangeText == "*") {
    start = min, end = max;
  } else if (size_t dash = rangeText.find('-'); dash == std::string_view::npos) {
    auto n = Atoi(rangeText);
    if (!n) return std::unexpected(Invalid("无效值: " + Str(rangeText)));
    if (*n < min || *n > max)
      return std::unexpected(
          Invalid(Sprintf("值 %lld 超出范围 [%d, %d]", static_cast<long long>(*n), min, max)));
    if (!hasStep) return std::vector<int>{static_cast<int>(*n)};
    // A number with a step runs on to the field's maximum: "5/15" for minutes gives 5, 20, 35 and
    // 50.
    start = *n, end = max;
  } else {
    // The first dash splits the range, so "-5" leaves an empty left side, which Atoi refuses.
    auto a = Atoi(rangeText.substr(0, dash));
    auto b = Atoi(rangeText.substr(dash + 1));
    if (!a || !b) return std::unexpected(Invalid("无效范围: " + Str(rangeText)));
    start = *a, end = *b;
    if (start < min || end > max || end < start)
      return std::unexpected(
          Invalid(Sprintf("范围 %lld-%lld 无效，允许 [%d, %d]", static_cast<long long>(start),
                          static_cast<long long>(end), min, max)));
  }

  std::vector<int> vals;
  // start and end lie within [min, max] here; the step may be huge.
  for (int64_t v = start; v <= end; v += step) {
    vals.push_back(static_cast<int>(v));
    // Leaves before v += step could overflow: "1/9223372036854775807" yields just 1.
    if (step > end - v) break;
  }
  return vals;
}

Result<CronField> parseField(std::string_view field, int min, int max) {
  if (field == "*") return CronField();
  std::vector<int> vals;
  for (std::string_view piece : Split(field, ",")) {
    auto part = parsePart(piece, min, max);
    if (!part) return std::unexpected(std::move(part).error());
    vals.insert(vals.end(), part->begin(), part->end());
  }
  if (vals.empty()) return std::unexpected(Invalid("空字段"));
  return CronField(std::move(vals));
}

Result<CronExpr> ParseCron(std::string_view expr) {
  std::vector<std::string_view> fields = Fields(expr);
  if (fields.size() != 5)
    return std::unexpected(Invalid(Sprintf("cron 表达式需要5个字段，得到 %zu 个", fields.size())));
  struct FieldRange {
    CronField CronExpr::* member;
    int min, max;
    const char* prefix;
  };
  // Row i belongs to the i-th field of the text, so the order of the rows matters. The weekday row
  // ends at 6, so 7 is refused.
  static constexpr FieldRange kFields[] = {
      {&CronExpr::Minutes, 0, 59, "分钟字段错误"}, {&CronExpr::Hours, 0, 23, "小时字段错误"},
      {&CronExpr::Days, 1, 31, "日期字段错误"},    {&CronExpr::Months, 1, 12, "月份字段错误"},
      {&CronExpr::Weekdays, 0, 6, "星期字段错误"},
  };
  CronExpr out;
  for (size_t i = 0; i < 5; ++i) {
    const FieldRange& range = kFields[i];
    auto f = parseField(fields[i], range.min, range.max);
    if (!f) return Wrapf(range.prefix, std::move(f).error());
    out.*range.member = std::move(*f);
  }
  return out;
}

bool contains(const CronField& vals, int v) {
  return !vals || std::find(vals->begin(), vals->end(), v) != vals->end();
}

// Seconds play no part, so a time matches throughout its minute. "0 9 1 * 1" holds only at 9:00 on
// a first of the month that is a Monday.
bool CronExpr::Match(const LocalTime& t) const {
  return contains(Minutes, t.Minute) && contains(Hours, t.Hour) && contains(Days, t.Day) &&
         contains(Months, t.Month) && contains(Weekdays, t.Weekday);
}

}  // namespace orv::scheduler
