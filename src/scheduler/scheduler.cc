/*
 * Decides which schedules are due at a given minute and hands their messages to rooms, and also
 * loads, edits and saves the schedule lists. Start calls tick once per period; tick reads either
 * the Store or the room files, tests each entry with isDue, looks the room up, then announces and
 * posts a Firing. Runs by hand take the same path without the isDue test. In the file form each
 * change is a load, edit and save under fileMu, while mu covers just the room table and is taken
 * after fileMu when both are needed. Broadcasts and room calls happen with neither lock held.
 */
#include "scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "scheduler/cron.h"

namespace orv::scheduler {
namespace {

// Fills in for an empty user name both when a schedule is created and when it fires, so records
// stored without a name still post under one.
constexpr char kDefaultUser[] = "scheduler";
constexpr char kSchedulesFile[] = "schedules.json";

std::string userOrDefault(const std::string& name) { return name.empty() ? kDefaultUser : name; }

// The once-only time read in local time, compared field by field with now.
bool matchOnce(const std::string& text, const LocalTime& now) {
  auto t = ParseOnceTime(text);
  return t && SameMinute(*t, now);
}

// True when lastRunAt records a run in now's minute (as written in the text).
bool sameMinute(const std::string& lastRunAt, const LocalTime& now) {
  if (lastRunAt.empty()) return false;
  // An empty or unreadable last run time counts as no run in this minute, so it does not hold the
  // schedule back.
  auto last = ParseRFC3339(lastRunAt);
  return last && SameMinute(*last, now);
}

// The loop checks more often than once a minute, so matching the minute is not enough. A schedule
// for 09:00 checked at 09:00:05 fires and gets a last run time; at 09:00:35 the expression still
// matches, but sameMinute finds the recorded run and the answer is false.
bool isDue(bool once, const std::string& cron, const std::string& lastRunAt, const LocalTime& now) {
  if (once) {
    if (!matchOnce(cron, now)) return false;
  } else {
    auto expr = ParseCron(cron);
    // An expression that does not parse is never due; it is skipped without an error, so one bad
    // record does not stop the check of the others.
    if (!expr || !expr->Match(now)) return false;
  }
  return !sameMinute(lastRunAt, now);
}

// Carries kNotFound so that callers can tell an unknown id from a read or write failure.
std::unexpected<Error> notFound(const std::string& id) {
  return Fail(Sprintf("schedule %s not found", id.c_str()), ErrorCode::kNotFound);
}

// Checks and reports a JSON value's type for ScheduleFromJson.
Status typeError(const char* key, const OrderedJson& v, const char* want) {
  return Fail(Sprintf("json: cannot unmarshal %s into schedule field %s of type %s", v.type_name(),
                      Quote(key).c_str(), want),
              ErrorCode::kInvalid);
}

Status readString(const OrderedJson& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Leaves out untouched for an absent or null key. The field then keeps the value it had in the
  // fresh Schedule of ScheduleFromJson.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Status readBool(const OrderedJson& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeError(key, *it, "bool");
  out = it->get<bool>();
  return {};
}

}  // namespace

Result<Schedule> ScheduleFromJson(const OrderedJson& j) {
  Schedule s;
  if (j.is_null()) return s;
  if (!j.is_object())
    return Fail(Sprintf("json: cannot unmarshal %s into a schedule", j.type_name()),
                ErrorCode::kInvalid);
  ORV_TRY(readString(j, "id", s.ID));
  ORV_TRY(readString(j, "room_id", s.RoomID));
  ORV_TRY(readString(j, "cron", s.Cron));
  ORV_TRY(readString(j, "message", s.Message));
  ORV_TRY(readString(j, "user_name", s.UserName));
  ORV_TRY(readBool(j, "enabled", s.Enabled));
  ORV_TRY(readBool(j, "once", s.Once));
  ORV_TRY(readString(j, "created_at", s.CreatedAt));
  ORV_TRY(readString(j, "last_run_at", s.LastRunAt));
  return s;
}

std::string EncodeSchedules(const std::vector<Schedule>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : list) arr.push_back(ToJson(s));
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw on such a message.
  std::string out = arr.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  // Works on the finished text because the characters it escapes occur in JSON only inside
  // strings, never as structure.
  EscapeHtmlInJson(out);
  return out;
}

Result<std::vector<Schedule>> DecodeSchedules(std::string_view text) {
  auto parsed = ParseOrderedJson(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  std::vector<Schedule> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array())
    return Fail(Sprintf("json: cannot unmarshal %s into a list of schedules", parsed->type_name()),
                ErrorCode::kInvalid);
  // One bad item fails the whole list instead of being dropped. The load-change-save methods then
  // stop before saving, so the file is not rewritten without that item.
  for (const auto& item : *parsed) out.push_back(ORV_TRY(ScheduleFromJson(item)));
  return out;
}

// The room id becomes a folder name, so it is checked before the path is built. Both loadLocked
// and saveLocked get their path here, and the public methods that may use the Store call it just
// for the check.
Result<std::filesystem::path> schedulesFile(const std::filesystem::path& roomsDir,
                                            const std::string& roomID) {
  if (!IsSafeName(roomID)) return Fail("invalid room id " + Quote(roomID), ErrorCode::kInvalid);
  return roomsDir / roomID / kSchedulesFile;
}

std::shared_ptr<Scheduler> Scheduler::New(std::filesystem::path roomsDir) {
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(roomsDir)));
}

void Scheduler::SetRooms(RoomMap table) {
  {
    WriterLock lock(mu);
    rooms.swap(table);
  }
  // The old table is released after the lock (its rooms may go with it).
}

// Returns a shared owner, so a room found here stays alive while it is used even if SetRooms
// replaces the table meanwhile.
std::shared_ptr<RoomHandler> Scheduler::findRoom(const std::string& roomID) const {
  ReaderLock lock(mu);
  auto it = rooms.find(roomID);
  return it == rooms.end() ? nullptr : it->second;
}

void Scheduler::SetClockForTesting(Clock now, std::chrono::milliseconds period) {
  now_ = std::move(now);
  period_ = period;
}

// Runs on a context of its own that is cancelled either by ctx, through follow, or by Stop,
// through the stored cancel function. Checks run one after another on this thread, so two beats
// never overlap.
void Scheduler::Start(const Context& ctx) {
  auto [loopCtx, cancelLoop] = Context::WithCancel();
  CancelCallback follow(ctx, cancelLoop);
  {
    MutexLock lock(cancelMu);
    cancel = cancelLoop;
  }

  // Wakes the wait between beats when the loop is cancelled. Shared with the
  // cancel callback, which may still run after this function returned.
  struct Wake {
    std::mutex mu;  // guards nothing but the wait itself
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();
  CancelCallback onCancel(loopCtx, [wake] {
    // Taking the lock closes the gap between the waiter's test of Cancelled and its going to
    // sleep. Without it the notification could fall into that gap and the loop would sleep out the
    // rest of the period.
    std::lock_guard lock(wake->mu);
    wake->cv.notify_all();
  });

  Log("[scheduler] 调度器已启动，每 30 秒检查一次");
  auto next = std::chrono::steady_clock::now();
  while (!loopCtx.Cancelled()) {
    // Passes loopCtx rather than ctx, so rooms are handed the context that Stop cancels as well.
    tick(loopCtx, now_());
    // Like a ticker: beats that a long check overran are dropped.
    auto now = std::chrono::steady_clock::now();
    // Beats stay on multiples of the period from the start. With 30 seconds and a first check that
    // takes 70, next moves from 0 to 30, 60 and 90, and the loop waits until 90. The period must
    // be above zero, or this would not end.
    do {
      next += period_;
    } while (next <= now);
    std::unique_lock lock(wake->mu);
    // The predicate covers early wake-ups and a cancellation that came before the wait began.
    wake->cv.wait_until(lock, next, [&] { return loopCtx.Cancelled(); });
  }
  Log("[scheduler] 调度器已停止");
}

// Does not wait for the loop to end: a check under way is finished first. Before Start has stored
// a function there is nothing to call.
void Scheduler::Stop() {
  std::function<void()> fn;
  {
    MutexLock lock(cancelMu);
    // Copied out so that cancelMu is not held while the cancellation and its callbacks run.
    fn = cancel;
  }
  if (fn) fn();
}

// Runs on the caller's thread, so a slow Broadcast delays the firings after it. Without a
// Broadcast the run still goes ahead.
void Scheduler::announce(const Firing& f) const {
  if (Broadcast) Broadcast(f.roomID, kScheduleRun, f.message, f.userName);
}

void Scheduler::post(const Context& ctx, Firing f, bool byHand) {
  // The detached thread owns all it uses: a copy of ctx and the Firing, whose shared pointer keeps
  // the room alive. It holds no pointer to the Scheduler and may outlive it.
  std::thread([ctx, f = std::move(f), byHand]() mutable {
    auto st = f.room->HandleUserMessage(ctx, std::move(f.userName), std::move(f.message));
    if (st) return;
    if (byHand) {
      Logf("[scheduler] 手动执行失败: %s", st.error().message().c_str());
    } else {
      Logf("[scheduler] 执行失败: %s", st.error().message().c_str());
    }
  }).detach();
}

void Scheduler::tick(const Context& ctx, const LocalTime& now) {
  if (Store) {
    tickFromStore(ctx, now);
  } else {
    tickFromFiles(ctx, now);
  }
}

// Enabled is not tested here because GetAllEnabled returns only enabled rows. A failed query ends
// this check quietly; the next beat asks again.
void Scheduler::tickFromStore(const Context& ctx, const LocalTime& now) {
  auto list = Store->GetAllEnabled();
  if (!list || list->empty()) return;
  for (const auto& sch : *list) {
    if (!isDue(sch.Once, sch.Cron, sch.LastRunAt, now)) continue;
    auto room = findRoom(sch.RoomID);
    // Skipped before anything is recorded, so if the room is loaded later in the same minute, the
    // next check can still fire the schedule.
    if (!room) continue;
    Logf("[scheduler] 触发定时任务: room=%s, schedule=%s, message=%s", sch.RoomID.c_str(),
         sch.ID.c_str(), sch.Message.c_str());
    Firing f{room, sch.RoomID, sch.ID, sch.Message, userOrDefault(sch.UserName)};
    announce(f);
    post(ctx, std::move(f), false);
    (void)Store->UpdateLastRun(sch.ID, FormatRFC3339(now));
    // Disabling takes a once-only schedule out of later GetAllEnabled results; the last run time
    // alone only blocks a repeat within the same minute.
    if (sch.Once) {
      (void)Store->DisableSchedule(sch.ID);
      Logf("[scheduler] 单次任务已完成并禁用: %s", sch.ID.c_str());
    }
  }
}

void Scheduler::tickFromFiles(const Context& ctx, const LocalTime& now) {
  auto entries = ListDir(roomsDir);
  if (!entries) return;
  // Formatted once, so all runs of this check carry the same time, however long the rooms before
  // took.
  const std::string when = FormatRFC3339(now);
  for (const auto& entry : *entries) {
    if (!entry.is_dir) continue;
    const std::string& roomID = entry.name;
    // Found under fileMu; announced, recorded and saved, then posted, with
    // no lock held across the broadcast or the room.
    std::vector<std::pair<Firing, bool>> fired;  // (firing, once-only)
    std::vector<std::pair<size_t, std::string>> runs;
    {
      MutexLock lock(fileMu);
      auto list = loadLocked(roomID);
      // A list that cannot be read skips this room only; the other rooms are still checked.
      if (!list || list->empty()) continue;
      for (size_t i = 0; i < list->size(); ++i) {
        const Schedule& sch = (*list)[i];
        if (!sch.Enabled || !isDue(sch.Once, sch.Cron, sch.LastRunAt, now)) continue;
        // Takes mu while fileMu is held, which is the declared lock order. Taking fileMu under mu
        // elsewhere could deadlock.
        auto room = findRoom(roomID);
        if (!room) continue;
        fired.push_back(
            {Firing{room, roomID, sch.ID, sch.Message, userOrDefault(sch.UserName)}, sch.Once});
        // The position goes along with the id because the list may change once fileMu is released;
        // recordRuns uses both to find the record again.
        runs.emplace_back(i, sch.ID);
      }
    }
    if (fired.empty()) continue;
    for (const auto& [f, once] : fired) {
      Logf("[scheduler] 触发定时任务: room=%s, schedule=%s, message=%s", f.roomID.c_str(),
           f.scheduleID.c_str(), f.message.c_str());
      announce(f);
    }
    // Comes before the posts, so the runs are written before a room starts on its message.
    recordRuns(roomID, runs, when, /*disable=*/true);
    for (auto& [f, once] : fired) {
      // Copied first because the move below empties f, and the log line still needs the id.
      std::string id = f.scheduleID;
      post(ctx, std::move(f), false);
      if (once) Logf("[scheduler] 单次任务已完成并禁用: %s", id.c_str());
    }
  }
}

// Loads the list afresh, since others may have changed it after the caller released fileMu.
// Writing back the caller's older list would undo their changes.
void Scheduler::recordRuns(const std::string& roomID,
                           const std::vector<std::pair<size_t, std::string>>& runs,
                           const std::string& when, bool disable) {
  MutexLock lock(fileMu);
  auto list = loadLocked(roomID);
  if (!list) return;
  bool changed = false;
  for (const auto& [index, id] : runs) {
    // The old position is tried first, which picks the right record even when two share an id. If
    // it no longer fits, the id decides: with a, b, c and the run (2, c), deleting a leaves two
    // entries, index 2 is out of range, and the search finds c at 1.
    Schedule* sch = index < list->size() && (*list)[index].ID == id ? &(*list)[index] : nullptr;
    if (!sch) {
      auto it = std::find_if(list->begin(), list->end(),
                             [&](const Schedule& s) { return s.ID == id; });
      if (it == list->end()) continue;
      sch = &*it;
    }
    sch->LastRunAt = when;
    // Runs by hand pass disable as false, so a once-only schedule tried out early stays enabled
    // for its own time.
    if (disable && sch->Once) sch->Enabled = false;
    changed = true;
  }
  if (changed) (void)saveLocked(roomID, *list);
}

Result<std::vector<Schedule>> Scheduler::loadLocked(const std::string& roomID) const {
  auto path = ORV_TRY(schedulesFile(roomsDir, roomID));
  auto text = ReadFile(path);
  if (!text) {
    // Only a missing file means an empty list. Other read errors are passed on, or a following add
    // would save a list holding nothing but the new entry.
    if (text.error().Is(ErrorCode::kNotFound)) return std::vector<Schedule>();
    return std::unexpected(std::move(text).error());
  }
  return DecodeSchedules(*text);  // the decoder's error as it is
}

Status Scheduler::saveLocked(const std::string& roomID, const std::vector<Schedule>& list) const {
  auto path = ORV_TRY(schedulesFile(roomsDir, roomID));
  // Tested before anything is written, so a room whose folder is gone gives kNotFound.
  if (!IsDir(path.parent_path()))
    return Fail("write " + path.string() + ": room folder does not exist", ErrorCode::kNotFound);
  // Written beside and renamed over the old file, so that a reader or a
  // crash never sees half a list.
  auto tmp = path;
  // The temporary file, schedules.json.tmp, lies in the same folder, so the rename stays within
  // one file system. Its name is fixed per room; fileMu keeps two saves from writing it at once.
  tmp += ".tmp";
  ORV_TRY(WriteFile(tmp, EncodeSchedules(list)));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return Fail("rename " + tmp.string() + ": " + ec.message());
  }
  return {};
}

// Takes fileMu itself, so code that already holds it must call loadLocked instead.
Result<std::vector<Schedule>> Scheduler::LoadSchedules(const std::string& roomID) {
  MutexLock lock(fileMu);
  return loadLocked(roomID);
}

// Replaces the whole list. A caller that loads, edits and saves in separate calls does not hold
// fileMu in between; AddSchedule, UpdateSchedule and DeleteSchedule do all three steps under one
// lock.
Status Scheduler::SaveSchedules(const std::string& roomID, const std::vector<Schedule>& list) {
  MutexLock lock(fileMu);
  return saveLocked(roomID, list);
}

Status Scheduler::AddSchedule(const std::string& roomID, Schedule sch) {
  MutexLock lock(fileMu);
  auto list = ORV_TRY(loadLocked(roomID));
  // Cron holds either a date and time or a cron expression, and Once decides which parser checks
  // it. A failure returns before the list is touched.
  if (sch.Once) {
    if (auto t = ParseOnceTime(sch.Cron); !t)
      return Wrapf("无效的单次时间格式，应为 YYYY-MM-DD HH:MM", std::move(t).error());
  } else if (auto e = ParseCron(sch.Cron); !e) {
    return Wrapf("无效的 cron 表达式", std::move(e).error());
  }
  if (sch.UserName.empty()) sch.UserName = kDefaultUser;
  sch.CreatedAt = FormatRFC3339(now_());
  list.push_back(std::move(sch));
  return saveLocked(roomID, list);
}

Status Scheduler::UpdateSchedule(const std::string& roomID, const std::string& scheduleID,
                                 Schedule updated) {
  MutexLock lock(fileMu);
  auto list = ORV_TRY(loadLocked(roomID));
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Schedule& s) { return s.ID == scheduleID; });
  if (it == list.end()) return notFound(scheduleID);
  if (!updated.Once) {
    if (auto e = ParseCron(updated.Cron); !e)
      return Wrapf("无效的 cron 表达式", std::move(e).error());
  }
  // Identity and creation time come from the arguments and the old record, so whatever the caller
  // put in these fields has no effect.
  updated.ID = scheduleID;
  updated.RoomID = roomID;
  updated.CreatedAt = it->CreatedAt;
  // Must read the old record before the assignment below replaces it.
  if (updated.UserName.empty()) updated.UserName = it->UserName;
  *it = std::move(updated);
  return saveLocked(roomID, list);
}

// Removes the first record with the id; an unknown id returns before saving and leaves the file as
// it was.
Status Scheduler::DeleteSchedule(const std::string& roomID, const std::string& scheduleID) {
  MutexLock lock(fileMu);
  auto list = ORV_TRY(loadLocked(roomID));
  auto it =
      std::find_if(list.begin(), list.end(), [&](const Schedule& s) { return s.ID == scheduleID; });
  if (it == list.end()) return notFound(scheduleID);
  list.erase(it);
  return saveLocked(roomID, list);
}

// An unknown id or a room that is not loaded returns an error before anything is announced or
// recorded. Success means the message was handed over; a failure in the room shows up only in the
// log.
Status Scheduler::RunNow(const Context& ctx, const std::string& roomID,
                         const std::string& scheduleID) {
  ORV_TRY(schedulesFile(roomsDir, roomID));  // refuses unsafe room ids in both forms
  if (Store) return runStored(ctx, roomID, scheduleID);

  // Found under fileMu; then announced, recorded and saved, and only then
  // started, with no lock held across the broadcast or the room.
  Firing f;
  size_t index = 0;
  {
    MutexLock lock(fileMu);
    auto list = ORV_TRY(loadLocked(roomID));
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Schedule& s) { return s.ID == scheduleID; });
    if (it == list.end()) return notFound(scheduleID);
    auto room = findRoom(roomID);
    if (!room) return Fail(Sprintf("room %s not found", roomID.c_str()), ErrorCode::kNotFound);
    f = Firing{room, roomID, it->ID, it->Message, userOrDefault(it->UserName)};
    // Remembered for recordRuns, which loads the list again after the lock is released.
    index = static_cast<size_t>(it - list.begin());
  }
  announce(f);
  // The recorded time also counts for isDue: a run by hand at 09:00:10 keeps the 09:00 firing from
  // following at the next check in that minute.
  recordRuns(roomID, {{index, f.scheduleID}}, FormatRFC3339(now_()), /*disable=*/false);
  post(ctx, std::move(f), true);
  return {};
}

Status Scheduler::runStored(const Context& ctx, const std::string& roomID,
                            const std::string& scheduleID) {
  // Lists only this room's rows, so the id of another room's schedule is reported as not found.
  auto list = ORV_TRY(Store->ListSchedules(roomID));
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Schedule& s) { return s.ID == scheduleID; });
  if (it == list.end()) return notFound(scheduleID);
  auto room = findRoom(roomID);
  if (!room) return Fail(Sprintf("room %s not found", roomID.c_str()), ErrorCode::kNotFound);
  Firing f{room, roomID, it->ID, it->Message, userOrDefault(it->UserName)};
  announce(f);
  (void)Store->UpdateLastRun(scheduleID, FormatRFC3339(now_()));
  post(ctx, std::move(f), true);
  return {};
}

Result<std::vector<Schedule>> Scheduler::ListSchedules(const std::string& roomID) {
  ORV_TRY(schedulesFile(roomsDir, roomID));  // refuses unsafe room ids in both forms
  if (Store) return Store->ListSchedules(roomID);
  return LoadSchedules(roomID);
}

Result<Schedule> Scheduler::CreateSchedule(const std::string& roomID, Schedule sch) {
  // Only the check matters here; the path itself is dropped.
  ORV_TRY(schedulesFile(roomsDir, roomID));
  sch.RoomID = roomID;
  sch.Enabled = true;
  if (!Store) {
    ORV_TRY(AddSchedule(roomID, sch));
    return sch;
  }
  // Time and default name are filled in here because InsertSchedule receives the record as it is
  // to be stored.
  sch.CreatedAt = FormatRFC3339(now_());
  if (sch.UserName.empty()) sch.UserName = kDefaultUser;
  if (!sch.Once) {
    if (auto e = ParseCron(sch.Cron); !e) return Wrapf("无效的 cron 表达式", std::move(e).error());
  }
  ORV_TRY(Store->InsertSchedule(sch));
  return sch;
}

Status Scheduler::ChangeSchedule(const std::string& roomID, const std::string& scheduleID,
                                 Schedule updated) {
  ORV_TRY(schedulesFile(roomsDir, roomID));
  if (!Store) return UpdateSchedule(roomID, scheduleID, std::move(updated));
  // Set from the arguments, so the caller's record cannot direct the change at another row or
  // room.
  updated.ID = scheduleID;
  updated.RoomID = roomID;
  if (updated.UserName.empty()) updated.UserName = kDefaultUser;
  if (!updated.Once) {
    if (auto e = ParseCron(updated.Cron); !e)
      return Wrapf("无效的 cron 表达式", std::move(e).error());
  }
  return Store->UpdateSchedule(updated);
}

Status Scheduler::RemoveSchedule(const std::string& roomID, const std::string& scheduleID) {
  ORV_TRY(schedulesFile(roomsDir, roomID));
  if (Store) return Store->DeleteSchedule(roomID, scheduleID);
  return DeleteSchedule(roomID, scheduleID);
}

}  // namespace orv::scheduler
