// The checks and defaults that both schedule forms apply.
#pragma once

#include <string>

#include "base/error.h"
#include "store/schedule.h"

namespace orv::scheduler {

// The sender of a schedule without a user name.
inline constexpr char kDefaultUser[] = "scheduler";

// The stored copy of a new schedule: CreatedAt `now`, UserName "scheduler"
// when empty.
void FillNew(store::Schedule& sch, const std::string& now);

// A recurring schedule's expression: "无效的 cron 表达式: <parser's error>".
// A once-only schedule passes.
Status CheckCron(const store::Schedule& sch);

// A once-only schedule's time, YYYY-MM-DD HH:MM in local time:
// "无效的单次时间格式，应为 YYYY-MM-DD HH:MM: <error>". A recurring one passes.
Status CheckOnceTime(const store::Schedule& sch);

}  // namespace orv::scheduler
