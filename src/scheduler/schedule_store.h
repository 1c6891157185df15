// Where schedules live, as the scheduler sees it: one interface with two
// implementations, the database (database_schedules.h) and one
// schedules.json per room folder (file_schedules.h). The scheduler's
// checks, its run by hand and the REST handlers all go through it, so the
// two forms share one tick and one set of operations; the rules in which
// the forms differ are each implementation's own and named on it.
//
// Threading: every operation may be called from any thread; each
// implementation serialises its own read-change-write cycles.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "store/schedule.h"

namespace orv::scheduler {

// The schedule record (cron expression or once-only time, message, user,
// times; see store/schedule.h) and its JSON object.
using Schedule = store::Schedule;
using store::ToJson;

class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;

  // The schedules of one room: the database's by creation time, the file's
  // in file order (a missing file is an empty list).
  virtual Result<std::vector<Schedule>> List(const std::string& roomID) = 0;
  // The enabled schedules of every room, in the order a check takes them.
  // A room whose schedules cannot be read is left out (file form); a store
  // that cannot be read is an error (database form).
  virtual Result<std::vector<Schedule>> Enabled() = 0;
  // Stores a new schedule. `sch` has its id, room and Enabled set and a
  // recurring one a valid cron expression; the stored copy gets CreatedAt
  // `now` and UserName "scheduler" when empty. Returns the record as its
  // creator is shown it.
  virtual Result<Schedule> Create(Schedule sch, const std::string& now) = 0;
  // Changes the schedule `updated.ID` of room `updated.RoomID` (a recurring
  // one has a valid cron expression).
  virtual Status Change(Schedule updated) = 0;
  virtual Status Remove(const std::string& roomID, const std::string& id) = 0;
  // Records a run at `when`; `disable` also turns the schedule off. A
  // schedule that is gone is left alone.
  virtual Status RecordRun(const std::string& roomID, const std::string& id,
                           const std::string& when, bool disable) = 0;
};

}  // namespace orv::scheduler
