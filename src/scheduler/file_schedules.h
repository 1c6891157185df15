// The schedules of a setup without a database: one schedules.json per room
// folder under the rooms folder.
//
// Threading: one mutex serialises every load-change-save cycle of any
// room's file (checks recording runs, create, change, remove), so that no
// change is lost. It is held across file reads and writes only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "scheduler/schedule_store.h"

namespace orv::scheduler {

// Reads one schedule object: unknown keys are ignored, absent keys and null
// leave the field empty, a value of another type is an error. null reads as
// an empty schedule.
Result<Schedule> ScheduleFromJson(const OrderedJson& j);

// The text of schedules.json: a JSON array with two-space indentation, no
// line feed at the end, "<", ">" and "&" escaped.
std::string EncodeSchedules(const std::vector<Schedule>& list);
// A JSON array of schedules; null reads as an empty list.
Result<std::vector<Schedule>> DecodeSchedules(std::string_view text);

// The schedules.json file of a room. Room ids that are not a single safe
// path element ("", ".", "..", anything with a separator) are refused.
Result<std::filesystem::path> schedulesFile(const std::filesystem::path& roomsDir,
                                            const std::string& roomID);

// The file form's rules: creation and change check a once-only time as
// well; creation answers the record as it was asked for (without the
// creation time and default user name that the stored copy gets); a change
// keeps the old user name when none is given, takes the last-run time from
// the change, and like removal fails with "schedule %s not found" for an
// unknown id. A room folder must exist for its file to be written.
class FileSchedules : public ScheduleStore {
 public:
  explicit FileSchedules(std::filesystem::path roomsDir) : roomsDir_(std::move(roomsDir)) {}

  // A room's file as a list, and the list written as the room's file
  // (replacing it whole, so that a reader or a crash never sees half).
  Result<std::vector<Schedule>> Load(const std::string& roomID) EXCLUDES(mu_);
  Status Save(const std::string& roomID, const std::vector<Schedule>& list) EXCLUDES(mu_);

  Result<std::vector<Schedule>> List(const std::string& roomID) override { return Load(roomID); }
  // The rooms folder's subfolders in name order, each file's enabled
  // schedules in file order.
  Result<std::vector<Schedule>> Enabled() override EXCLUDES(mu_);
  Result<Schedule> Create(Schedule sch, const std::string& now) override EXCLUDES(mu_);
  Status Change(Schedule updated) override EXCLUDES(mu_);
  Status Remove(const std::string& roomID, const std::string& id) override EXCLUDES(mu_);
  Status RecordRun(const std::string& roomID, const std::string& id, const std::string& when,
                   bool disable) override EXCLUDES(mu_);

 private:
  Result<std::vector<Schedule>> loadLocked(const std::string& roomID) const REQUIRES(mu_);
  Status saveLocked(const std::string& roomID, const std::vector<Schedule>& list) const
      REQUIRES(mu_);

  const std::filesystem::path roomsDir_;
  Mutex mu_;  // serialises the load-change-save cycles of all files
};

}  // namespace orv::scheduler
