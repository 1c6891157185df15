// The schedules of all rooms in the server's database (the schedules table).
#pragma once

#include <memory>

#include "scheduler/schedule_store.h"
#include "store/store.h"

namespace orv::scheduler {

// The database form's rules: creation answers the record as stored; a
// change gives an empty user name "scheduler" and keeps the creation and
// last-run times; changing an unknown id fails with "schedule not found"
// (ErrorCode::kNotFound), removing one is no error. Create and change
// refuse a once-only time that is not a date and time that exists (the
// file form's "无效的单次时间格式，应为 YYYY-MM-DD HH:MM: ...").
class DatabaseSchedules : public ScheduleStore {
 public:
  explicit DatabaseSchedules(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}

  Result<std::vector<Schedule>> List(const std::string& roomID) override;
  Result<std::vector<Schedule>> Enabled() override;
  Result<Schedule> Create(Schedule sch, const std::string& now) override;
  Status Change(Schedule updated) override;
  Status Remove(const std::string& roomID, const std::string& id) override;
  Status RecordRun(const std::string& roomID, const std::string& id, const std::string& when,
                   bool disable) override;

 private:
  const std::shared_ptr<store::Store> st_;
};

}  // namespace orv::scheduler
