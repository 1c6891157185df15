#include "scheduler/scheduler.h"

#include <algorithm>
#include <functional>

#include "base/log.h"
#include "base/safe_name.h"
#include "scheduler/cron.h"
#include "scheduler/schedule_rules.h"

namespace orv::scheduler {
namespace {

std::string userOrDefault(const std::string& name) { return name.empty() ? kDefaultUser : name; }

// True when lastRunAt records a run in now's minute (as written in the text).
bool sameMinute(const std::string& lastRunAt, const LocalTime& now) {
  if (lastRunAt.empty()) return false;
  // An empty or unreadable last run time counts as no run in this minute, so it does not hold the
  // schedule back.
  auto last = ParseRFC3339(lastRunAt);
  return last && SameMinute(*last, now);
}

// A once-only time is due in its minute, read in local time; a recurring
// schedule when its valid expression matches. A minute that the local clock
// skipped (`skipped`: the gap at the start of summer time) counts as the
// first minute after it. Either only once a minute.
bool isDue(const Schedule& sch, const LocalTime& now, const std::vector<LocalTime>& skipped) {
  std::function<bool(const LocalTime&)> at;
  if (sch.Once) {
    auto t = ParseOnceTime(sch.Cron);
    if (!t) return false;
    at = [t = *t](const LocalTime& m) { return SameMinute(t, m); };
  } else {
    auto expr = ParseCron(sch.Cron);
    if (!expr) return false;
    at = [expr = *expr](const LocalTime& m) { return expr.Match(m); };
  }
  if (!at(now) && std::none_of(skipped.begin(), skipped.end(), at)) return false;
  return !sameMinute(sch.LastRunAt, now);
}

Status checkRoomID(const std::string& roomID) {
  if (!IsSafeName(roomID)) return Fail("invalid room id " + Quote(roomID), ErrorCode::kInvalid);
  return {};
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::New(std::shared_ptr<ScheduleStore> schedules) {
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(schedules)));
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::SetRooms(RoomMap table) {
  {
    WriterLock lock(mu_);
    rooms_.swap(table);
  }
  // The old table is released after the lock (its rooms may go with it).
}

std::shared_ptr<RoomHandler> Scheduler::findRoom(const std::string& roomID) const {
  ReaderLock lock(mu_);
  auto it = rooms_.find(roomID);
  return it == rooms_.end() ? nullptr : it->second;
}

void Scheduler::SetClockForTesting(Clock now, std::chrono::milliseconds period) {
  now_ = std::move(now);
  period_ = period;
}

void Scheduler::Start() {
  MutexLock lock(loopMu_);
  if (loop_.joinable()) return;
  {
    MutexLock wake(wakeMu_);
    stopping_ = false;
  }
  auto [ctx, cancel] = Context::WithCancel();
  cancel_ = std::move(cancel);
  loop_ = std::thread([this, ctx = ctx] { loop(ctx); });
}

void Scheduler::Stop() {
  MutexLock lock(loopMu_);
  if (!loop_.joinable()) return;
  {
    MutexLock wake(wakeMu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  cancel_();  // a timer run still in the room's hands ends with it
  loop_.join();
  cancel_ = nullptr;
}

void Scheduler::loop(const Context& ctx) {
  Log("[scheduler] 调度器已启动，每 30 秒检查一次");
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tick(ctx, now_());
    // Like a ticker: beats that a long check overran are dropped.
    auto now = std::chrono::steady_clock::now();
    do {
      next += period_;
    } while (next <= now);
    MutexLock wake(wakeMu_);
    if (wake_.WaitFor(wake, next - now, [this]() REQUIRES(wakeMu_) { return stopping_; })) break;
  }
  Log("[scheduler] 调度器已停止");
}

void Scheduler::fire(const Context& ctx, RoomHandler& room, const Schedule& sch,
                     const std::string& when, bool byHand) {
  std::string user = userOrDefault(sch.UserName);
  if (Broadcast) Broadcast(sch.RoomID, sch.Message, user);
  // Recorded before the room has it; after a failure, logged, the schedule
  // may fire again at the next check of the same minute.
  if (auto rec = schedules_->RecordRun(sch.RoomID, sch.ID, when, /*disable=*/!byHand && sch.Once);
      !rec)
    Logf("[scheduler] run of %s not recorded: %s", sch.ID.c_str(), rec.error().message().c_str());
  // A refusal now or a failed request later: logged the same way.
  RoomHandler::Done logFailure = [byHand](const Status& st) {
    if (st) return;
    if (byHand) {
      Logf("[scheduler] 手动执行失败: %s", st.error().message().c_str());
    } else {
      Logf("[scheduler] 执行失败: %s", st.error().message().c_str());
    }
  };
  logFailure(room.Submit(ctx, std::move(user), sch.Message, logFailure));
}

void Scheduler::tick(const Context& ctx, const LocalTime& now) {
  auto list = schedules_->Enabled();
  if (!list) return;
  const std::string when = FormatRFC3339(now);
  const std::vector<LocalTime> skipped = SkippedMinutes(now);
  for (const auto& sch : *list) {
    if (!isDue(sch, now, skipped)) continue;
    auto room = findRoom(sch.RoomID);
    if (!room) continue;
    Logf("[scheduler] 触发定时任务: room=%s, schedule=%s, message=%s", sch.RoomID.c_str(),
         sch.ID.c_str(), sch.Message.c_str());
    fire(ctx, *room, sch, when, /*byHand=*/false);
    if (sch.Once) Logf("[scheduler] 单次任务已完成并禁用: %s", sch.ID.c_str());
  }
}

Status Scheduler::RunNow(const Context& ctx, const std::string& roomID,
                         const std::string& scheduleID) {
  ORV_TRY(checkRoomID(roomID));
  auto list = ORV_TRY(schedules_->List(roomID));
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Schedule& s) { return s.ID == scheduleID; });
  if (it == list.end())
    return Fail(Sprintf("schedule %s not found", scheduleID.c_str()), ErrorCode::kNotFound);
  auto room = findRoom(roomID);
  if (!room) return Fail(Sprintf("room %s not found", roomID.c_str()), ErrorCode::kNotFound);
  it->RoomID = roomID;
  fire(ctx, *room, *it, FormatRFC3339(now_()), /*byHand=*/true);
  return {};
}

Result<std::vector<Schedule>> Scheduler::ListSchedules(const std::string& roomID) {
  ORV_TRY(checkRoomID(roomID));
  return schedules_->List(roomID);
}

Result<Schedule> Scheduler::CreateSchedule(const std::string& roomID, Schedule sch) {
  ORV_TRY(checkRoomID(roomID));
  sch.RoomID = roomID;
  sch.Enabled = true;
  ORV_TRY(CheckCron(sch));
  return schedules_->Create(std::move(sch), FormatRFC3339(now_()));
}

Status Scheduler::ChangeSchedule(const std::string& roomID, const std::string& scheduleID,
                                 Schedule updated) {
  ORV_TRY(checkRoomID(roomID));
  updated.ID = scheduleID;
  updated.RoomID = roomID;
  ORV_TRY(CheckCron(updated));
  return schedules_->Change(std::move(updated));
}

Status Scheduler::RemoveSchedule(const std::string& roomID, const std::string& scheduleID) {
  ORV_TRY(checkRoomID(roomID));
  return schedules_->Remove(roomID, scheduleID);
}

}  // namespace orv::scheduler
