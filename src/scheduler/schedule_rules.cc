#include "scheduler/schedule_rules.h"

#include "scheduler/cron.h"
#include "scheduler/local_time.h"

namespace orv::scheduler {

void FillNew(store::Schedule& sch, const std::string& now) {
  if (sch.UserName.empty()) sch.UserName = kDefaultUser;
  sch.CreatedAt = now;
}

Status CheckCron(const store::Schedule& sch) {
  if (sch.Once) return {};
  if (auto e = ParseCron(sch.Cron); !e) return Wrapf("无效的 cron 表达式", std::move(e).error());
  return {};
}

Status CheckOnceTime(const store::Schedule& sch) {
  if (!sch.Once) return {};
  if (auto t = ParseOnceTime(sch.Cron); !t)
    return Wrapf("无效的单次时间格式，应为 YYYY-MM-DD HH:MM", std::move(t).error());
  return {};
}

}  // namespace orv::scheduler
