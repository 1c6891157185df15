// The scheduler: every 30 seconds it checks all schedules and posts the
// message of each due one into its room as if the user had sent it,
// announcing the run to the room's browsers first.
//
// Schedules live in a ScheduleStore (the database, or one schedules.json
// per room folder: schedule_store.h); the checks, the run by hand and the
// REST handlers' operations are the same for both. The scheduler knows
// rooms only through RoomHandler and the browsers only through
// BroadcastFunc, so it depends on neither.
//
// Threading: the checks run on one thread that the scheduler owns, started
// by Start and ended and joined by Stop (or the destructor). The room table
// is guarded by `mu_`, held only for a lookup or a swap; no lock is held
// while the store, the broadcast or a room is called.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "scheduler/local_time.h"
#include "scheduler/schedule_store.h"

namespace orv::scheduler {

// What the scheduler needs of a room: Submit takes the message into the
// room's line of requests on the calling thread and returns at once, so a
// check or a run by hand never waits for a room. A refusal is returned; the
// outcome of a request that was taken comes later through `done`.
class RoomHandler {
 public:
  using Done = std::function<void(const Status&)>;
  virtual ~RoomHandler() = default;
  virtual Status Submit(const Context& ctx, std::string userName, std::string userMsg,
                        Done done) = 0;
};

// Announces a run to a room's browsers: (room id, message, user name).
using BroadcastFunc = std::function<void(const std::string& roomID, const std::string& message,
                                         const std::string& userName)>;

class Scheduler {
 public:
  using RoomMap = std::map<std::string, std::shared_ptr<RoomHandler>>;
  // The clock of the checks and of the times written (local time).
  using Clock = std::function<LocalTime()>;

  // A scheduler without rooms over `schedules`; Broadcast is set by the caller.
  static std::shared_ptr<Scheduler> New(std::shared_ptr<ScheduleStore> schedules);
  // Stops and joins the loop.
  ~Scheduler();

  // Set by the owner before Start and left alone afterwards.
  BroadcastFunc Broadcast;

  // Replaces the room table.
  void SetRooms(RoomMap rooms);

  // Starts the check loop on the scheduler's own thread: one check at once,
  // then one every 30 seconds. Calling it again while it runs does nothing.
  void Start();
  // Ends the loop and joins its thread; timer runs in flight see their
  // context cancelled. Idempotent.
  void Stop();

  // One check at `now`, on the calling thread.
  void tick(const Context& ctx, const LocalTime& now);

  // The handlers' operations. Room ids must be a single safe path element.
  // The schedules of a room (ScheduleStore::List).
  Result<std::vector<Schedule>> ListSchedules(const std::string& roomID);
  // Creates a schedule from `sch` (cron, message, user name, once; the id
  // given by the caller), in `roomID`, enabled. A recurring schedule needs
  // a valid cron expression ("无效的 cron 表达式: ..."). Returns the record
  // as the caller should show it.
  Result<Schedule> CreateSchedule(const std::string& roomID, Schedule sch);
  // Changes cron, message, user name, enabled and once of a schedule (see
  // the store for what an unknown id and an empty user name do).
  Status ChangeSchedule(const std::string& roomID, const std::string& scheduleID, Schedule updated);
  Status RemoveSchedule(const std::string& roomID, const std::string& scheduleID);

  // Fires one schedule at once, whatever its Enabled and Once, and records
  // the run: "schedule %s not found", "room %s not found". The room handles
  // the message with `ctx`.
  Status RunNow(const Context& ctx, const std::string& roomID, const std::string& scheduleID);

  // Replaces the clock and the period of the loop (tests). Call before Start.
  void SetClockForTesting(Clock now, std::chrono::milliseconds period);

 private:
  explicit Scheduler(std::shared_ptr<ScheduleStore> schedules) : schedules_(std::move(schedules)) {}

  std::shared_ptr<RoomHandler> findRoom(const std::string& roomID) const EXCLUDES(mu_);
  // Announces the run, records it at `when` and hands the message to the
  // room; a failed handling is logged (byHand: a run by RunNow).
  void fire(const Context& ctx, RoomHandler& room, const Schedule& sch, const std::string& when,
            bool byHand);
  void loop(const Context& ctx);

  const std::shared_ptr<ScheduleStore> schedules_;
  // Set before Start (SetClockForTesting), then only read.
  Clock now_ = LocalNow;
  std::chrono::milliseconds period_ = std::chrono::seconds(30);

  // mu_ guards rooms_ (room id → room). Held only for a lookup or a swap.
  mutable SharedMutex mu_;
  RoomMap rooms_ GUARDED_BY(mu_);

  // loopMu_ guards the loop's thread and its cancel operation; Stop holds it
  // while it joins, so a second Stop waits for the first.
  Mutex loopMu_ ACQUIRED_BEFORE(wakeMu_);
  std::thread loop_ GUARDED_BY(loopMu_);
  std::function<void()> cancel_ GUARDED_BY(loopMu_);
  // wakeMu_ guards stopping_, which ends the wait between two checks.
  Mutex wakeMu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(wakeMu_) = false;
};

}  // namespace orv::scheduler
