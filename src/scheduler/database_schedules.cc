/*
 * Passes schedule operations on to the shared store, running CheckOnceTime ahead of an insert or
 * update so that a refused record never reaches the table.
 */
#include "scheduler/database_schedules.h"

#include "scheduler/schedule_rules.h"

namespace orv::scheduler {

Result<std::vector<Schedule>> DatabaseSchedules::List(const std::string& roomID) {
  return st_->ListSchedules(roomID);
}

Result<std::vector<Schedule>> DatabaseSchedules::Enabled() { return st_->GetAllEnabled(); }

Result<Schedule> DatabaseSchedules::Create(Schedule sch, const std::string& now) {
  ORV_TRY(CheckOnceTime(sch));
  FillNew(sch, now);
  ORV_TRY(st_->InsertSchedule(sch));
  return sch;
}

Status DatabaseSchedules::Change(Schedule updated) {
  ORV_TRY(CheckOnceTime(updated));
  if (updated.UserName.empty()) updated.UserName = kDefaultUser;
  // The update itself reports whether the id existed, so no separate lookup is needed.
  bool found = ORV_TRY(st_->UpdateSchedule(updated));
  if (!found) return Fail("schedule not found", ErrorCode::kNotFound);
  return {};
}

Status DatabaseSchedules::Remove(const std::string& roomID, const std::string& id) {
  return st_->DeleteSchedule(roomID, id);
}

// The room id goes unused: both store calls find the schedule by its id alone.
Status DatabaseSchedules::RecordRun(const std::string&, const std::string& id,
                                    const std::string& when, bool disable) {
  // Both are tried: a run that cannot be recorded still turns a once-only
  // schedule off.
  Status recorded = st_->UpdateLastRun(id, when);
  Status disabled = disable ? st_->DisableSchedule(id) : Status();
  // When both calls fail, the caller gets the error of the last-run update.
  return recorded ? disabled : recorded;
}

}  // namespace orv::scheduler
