// Five-field cron expressions: minute, hour, day of month, month, day of
// week. Numbers, lists ("1,5"), ranges ("1-5"), steps ("*/15", "5/15",
// "1-10/3") and "*"; no names and no other special characters. Error texts
// are those the REST API passes on to the user.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scheduler/local_time.h"

namespace orv::scheduler {

// The allowed values of one field: nullopt stands for "*" (every value); a
// present list holds the values in the order the expression names them,
// repeats included, and is never empty.
using CronField = std::optional<std::vector<int>>;

struct CronExpr {
  CronField Minutes;   // 0 to 59
  CronField Hours;     // 0 to 23
  CronField Days;      // day of month, 1 to 31
  CronField Months;    // 1 to 12
  CronField Weekdays;  // 0 to 6, Sunday 0

  // True when every field holds t's value (in t's own time zone). A
  // restricted day of month and day of week must both hold.
  bool Match(const LocalTime& t) const;
};

Result<CronExpr> ParseCron(std::string_view expr);

// One field ("*" gives nullopt) and one comma-separated piece of a field,
// within the bounds [min, max].
Result<CronField> parseField(std::string_view field, int min, int max);
Result<std::vector<int>> parsePart(std::string_view part, int min, int max);

// True when vals is nullopt or holds v.
bool contains(const CronField& vals, int v);

}  // namespace orv::scheduler
