// The scheduler: every 30 seconds it checks all schedules and posts the
// message of each due one into its room as if the user had sent it,
// announcing the run to the room's browsers first.
//
// Schedules come from a ScheduleStore when one is set (the database), else
// from one schedules.json per room folder. The scheduler knows rooms only
// through RoomHandler, the store only through ScheduleStore and the browsers
// only through BroadcastFunc, so it depends on none of them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "scheduler/local_time.h"
#include "store/schedule.h"

namespace orv::scheduler {

// The schedule record (cron expression or once-only time, message, user,
// times; see store/schedule.h) and its JSON object.
using Schedule = store::Schedule;
using store::ToJson;

// Reads one schedule object: unknown keys are ignored, absent keys and null
// leave the field empty, a value of another type is an error. null reads as
// an empty schedule.
Result<Schedule> ScheduleFromJson(const OrderedJson& j);

// The text of schedules.json: a JSON array with two-space indentation, no
// line feed at the end, "<", ">" and "&" escaped.
std::string EncodeSchedules(const std::vector<Schedule>& list);
// A JSON array of schedules; null reads as an empty list.
Result<std::vector<Schedule>> DecodeSchedules(std::string_view text);

// What the scheduler needs of a room.
class RoomHandler {
 public:
  virtual ~RoomHandler() = default;
  virtual Status HandleUserMessage(const Context& ctx, std::string userName,
                                   std::string userMsg) = 0;
};

// Announces a run to a room's browsers: (room id, event type, message, user
// name). The event type is always kScheduleRun.
using BroadcastFunc = std::function<void(const std::string& roomID, const std::string& eventType,
                                         const std::string& message, const std::string& userName)>;
inline constexpr char kScheduleRun[] = "schedule_run";

// Where the schedules live when there is a database.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  // The enabled schedules of all rooms.
  virtual Result<std::vector<Schedule>> GetAllEnabled() = 0;
  virtual Status UpdateLastRun(const std::string& id, const std::string& lastRunAt) = 0;
  virtual Status DisableSchedule(const std::string& id) = 0;
  // All schedules of one room, by creation time; RunNow looks a schedule up here.
  virtual Result<std::vector<Schedule>> ListSchedules(const std::string& roomID) = 0;
  // Inserts a new row; a taken id is an error.
  virtual Status InsertSchedule(const Schedule& sch) = 0;
  // Sets cron, message, user name, enabled and once of the row with sch.ID
  // in sch.RoomID; no such row is not an error.
  virtual Status UpdateSchedule(const Schedule& sch) = 0;
  // No such row is not an error.
  virtual Status DeleteSchedule(const std::string& roomID, const std::string& id) = 0;
};

// The schedules.json file of a room. Room ids that are not a single safe
// path element ("", ".", "..", anything with a separator) are refused.
Result<std::filesystem::path> schedulesFile(const std::filesystem::path& roomsDir,
                                            const std::string& roomID);

class Scheduler {
 public:
  using RoomMap = std::map<std::string, std::shared_ptr<RoomHandler>>;
  // The clock of the checks and of the times written (local time).
  using Clock = std::function<LocalTime()>;

  // A scheduler without rooms; Broadcast and Store are set by the caller.
  static std::shared_ptr<Scheduler> New(std::filesystem::path roomsDir);

  // Set by the owner before Start and left alone afterwards.
  BroadcastFunc Broadcast;
  std::shared_ptr<ScheduleStore> Store;

  // Replaces the room table.
  void SetRooms(RoomMap rooms);

  // Runs the check loop until ctx (or Stop) ends it: one check at once, then
  // one every 30 seconds. Blocks; run it on a thread of its own.
  void Start(const Context& ctx);
  // Ends a running loop.
  void Stop();

  // One check at `now`, on the calling thread; rooms handle fired messages
  // on threads of their own with `ctx`.
  void tick(const Context& ctx, const LocalTime& now);

  // The schedules of a room, wherever they live: with a Store its rows by
  // creation time, else schedules.json in file order (a missing file is an
  // empty list). The room id must be a single safe path element.
  Result<std::vector<Schedule>> ListSchedules(const std::string& roomID);
  // Creates a schedule from `sch` (cron, message, user name, once; id and
  // room given by the caller), enabled, with UserName "scheduler" when empty
  // and CreatedAt now. Returns the record as the caller should show it.
  // A recurring schedule needs a valid cron expression ("无效的 cron 表达式:
  // ..."); without a Store a once-only time is checked as well.
  Result<Schedule> CreateSchedule(const std::string& roomID, Schedule sch);
  // Changes cron, message, user name, enabled and once of a schedule. With a
  // Store an unknown id changes nothing and is no error, and an empty user
  // name becomes "scheduler"; without one an unknown id is "schedule %s not
  // found" and an empty user name keeps the old one.
  Status ChangeSchedule(const std::string& roomID, const std::string& scheduleID, Schedule updated);
  // With a Store an unknown id is no error; without one it is "schedule %s
  // not found".
  Status RemoveSchedule(const std::string& roomID, const std::string& scheduleID);

  // The file form: schedules.json of a room. A missing file is an empty list.
  Result<std::vector<Schedule>> LoadSchedules(const std::string& roomID);
  Status SaveSchedules(const std::string& roomID, const std::vector<Schedule>& list);
  // Validates and appends (UserName "scheduler" when empty, CreatedAt now).
  Status AddSchedule(const std::string& roomID, Schedule sch);
  // Replaces the schedule with that id, keeping its id, room and creation
  // time, and its user name when `updated` has none.
  Status UpdateSchedule(const std::string& roomID, const std::string& scheduleID, Schedule updated);
  Status DeleteSchedule(const std::string& roomID, const std::string& scheduleID);

  // Fires one schedule at once, whatever its Enabled and Once, and records
  // the run. With a Store the schedule is looked up among the room's stored
  // rows, else in schedules.json. The room handles the message with `ctx`.
  Status RunNow(const Context& ctx, const std::string& roomID, const std::string& scheduleID);

  // Replaces the clock and the period of the loop (tests). Call before Start.
  void SetClockForTesting(Clock now, std::chrono::milliseconds period);

 private:
  explicit Scheduler(std::filesystem::path roomsDir) : roomsDir(std::move(roomsDir)) {}

  // A due schedule whose room is loaded, ready to be posted.
  struct Firing {
    std::shared_ptr<RoomHandler> room;
    std::string roomID;
    std::string scheduleID;
    std::string message;
    std::string userName;
  };

  std::shared_ptr<RoomHandler> findRoom(const std::string& roomID) const;
  // Calls Broadcast (when set) with the run.
  void announce(const Firing& f) const;
  // Hands the message to the room on a new thread and returns at once; a
  // failed handling is logged (byHand: a run by RunNow).
  static void post(const Context& ctx, Firing f, bool byHand);
  void tickFromStore(const Context& ctx, const LocalTime& now);
  void tickFromFiles(const Context& ctx, const LocalTime& now);
  Status runStored(const Context& ctx, const std::string& roomID, const std::string& scheduleID);
  // Load and save without fileMu (the caller holds it).
  Result<std::vector<Schedule>> loadLocked(const std::string& roomID) const REQUIRES(fileMu);
  // Records runs at `when` in the room's file under fileMu: each (index, id)
  // names the schedule found there before; a schedule that moved is found
  // by its id, one that is gone is left alone. `disable` also turns
  // once-only schedules off. Failures are ignored.
  void recordRuns(const std::string& roomID, const std::vector<std::pair<size_t, std::string>>& runs,
                  const std::string& when, bool disable) EXCLUDES(fileMu);
  Status saveLocked(const std::string& roomID, const std::vector<Schedule>& list) const
      REQUIRES(fileMu);

  const std::filesystem::path roomsDir;
  // Set before Start (SetClockForTesting), then only read.
  Clock now_ = LocalNow;
  std::chrono::milliseconds period_ = std::chrono::seconds(30);

  // mu guards rooms (room id → room). Held only for a lookup or a swap.
  mutable SharedMutex mu;
  RoomMap rooms GUARDED_BY(mu);

  // fileMu serialises the load-change-save cycles of schedules.json (checks,
  // add, update, delete, run by hand) so that no change is lost.
  mutable Mutex fileMu ACQUIRED_BEFORE(mu);

  // cancelMu guards cancel, the cancel operation of the running loop.
  Mutex cancelMu;
  std::function<void()> cancel GUARDED_BY(cancelMu);
};

}  // namespace orv::scheduler
