// Cron expressions and schedule times: a parsed expression holds only values
// within each field's bounds and matches without trouble; a parsed RFC 3339
// time writes back to text that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "scheduler/cron.h"
#include "scheduler/local_time.h"

namespace {

void checkField(const orv::scheduler::CronField& f, int min, int max) {
  if (!f) return;
  FUZZ_CHECK(!f->empty());
  for (int v : *f) FUZZ_CHECK(v >= min && v <= max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orv::scheduler;
  if (auto e = ParseCron(text)) {
    checkField(e->Minutes, 0, 59);
    checkField(e->Hours, 0, 23);
    checkField(e->Days, 1, 31);
    checkField(e->Months, 1, 12);
    checkField(e->Weekdays, 0, 6);
    LocalTime t;
    t.Year = 2026, t.Month = 2, t.Day = 28, t.Hour = 23, t.Minute = 59, t.Weekday = 6;
    (void)e->Match(t);
  }
  if (auto t = ParseRFC3339(text)) {
    auto back = ParseRFC3339(FormatRFC3339(*t));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(SameMinute(*back, *t) && back->Second == t->Second &&
               back->OffsetSeconds == t->OffsetSeconds);
  }
  (void)ParseOnceTime(text);
  return 0;
}
