/*
 * Drives the scheduler with a settable clock, recording rooms and broadcasts, and schedules kept
 * in memory, in a database or in JSON files. Most tests call tick with a fixed local time instead
 * of waiting for the timer; two start the real loop. A check takes the enabled schedules,
 * announces a due one, records its run and then hands the message to the room on another thread,
 * so tests wait on the room before they look at its calls. The recorded last run is what stops a
 * second firing in the same minute, which is why many tests check it together with the number of
 * calls.
 */
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs.h"
#include "scheduler/database_schedules.h"
#include "scheduler/file_schedules.h"
#include "support/test_support.h"

namespace orv::scheduler {
namespace {

using namespace std::chrono_literals;

// A fixed offset in seconds, so that the expected "+08:00" stamps do not depend on the zone of the
// machine running the tests.
constexpr int kCST = 8 * 3600;

// 2030-01-01 (a Tuesday) at hh:mm:ss, UTC+8.
LocalTime At(int hour, int minute, int second = 0) {
  LocalTime t;
  t.Year = 2030, t.Month = 1, t.Day = 1, t.Hour = hour, t.Minute = minute, t.Second = second;
  // Set by hand because nothing here derives it from the date, and cron expressions with a weekday
  // field depend on it: "0 9 * * 2" is due at this date's 09:00, "0 9 * * 1" is not.
  t.Weekday = 2;
  t.OffsetSeconds = kCST;
  return t;
}

// A clock the test sets.
class FakeClock {
 public:
  explicit FakeClock(LocalTime t) : t_(t) {}
  // Locked because the scheduler's loop may be reading the time on its own thread while the test
  // moves it on.
  void Set(LocalTime t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  // The returned function holds a bare pointer to this clock, so the clock must outlive the
  // scheduler that was given it.
  Scheduler::Clock Func() {
    return [this] {
      std::lock_guard lock(mu_);
      return t_;
    };
  }

 private:
  std::mutex mu_;  // guards t_
  LocalTime t_;
};

// One message as the room received it, with what was already visible to the outside at that
// moment. The last two fields let a test check the order of announcing, recording and starting
// without timing anything.
struct Call {
  std::string user;
  std::string message;
  bool announcedBefore = false;  // a broadcast for it had been made when the room was called
  std::string probed;            // what the room's probe saw when the room was called
};

// Records what the scheduler announces.
class Announcements {
 public:
  // The probe runs before the lock is taken: it may read files, and one that asked this object for
  // its items would otherwise block on the non-recursive mutex. Like the clock's function, this
  // one points back to its object, which must outlive the scheduler.
  BroadcastFunc Func() {
    return [this](const std::string& room, const std::string& msg, const std::string& user) {
      std::string seen = probe ? probe() : "";
      std::lock_guard lock(mu_);
      items_.emplace_back(room, msg, user);
      // Filled together with items_ under one lock, so the same index in both lists belongs to the
      // same broadcast.
      probed_.push_back(std::move(seen));
    };
  }
  // What the probe saw at each broadcast.
  std::vector<std::string> Probed() {
    std::lock_guard lock(mu_);
    return probed_;
  }
  std::function<std::string()> probe;  // set before the scheduler runs
  // Returns a copy, so the test can go through it while further broadcasts arrive.
  std::vector<std::tuple<std::string, std::string, std::string>> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Matches on the message text alone, so a test that relies on it needs a distinct message per
  // schedule.
  bool Has(const std::string& msg) {
    std::lock_guard lock(mu_);
    for (const auto& i : items_)
      if (std::get<1>(i) == msg) return true;
    return false;
  }

 private:
  std::mutex mu_;  // guards items_
  std::vector<std::tuple<std::string, std::string, std::string>> items_;
  std::vector<std::string> probed_;
};

// A room that records the messages handed to it.
class FakeRoom : public RoomHandler {
 public:
  // With `fail`, refuses the message at once (like a room without a
  // master), or with `later` takes it and reports the failure through done
  // (like a request that fails).
  explicit FakeRoom(Announcements* ann = nullptr, std::string fail = "", bool later = false)
      : ann_(ann), fail_(std::move(fail)), later_(later) {}
  // Has three outcomes. With no failure text it accepts and leaves done uncalled; with a text it
  // either returns the failure itself, again without done, or accepts and passes the failure to
  // done. The call is recorded before that choice, so refused messages count in WaitCalls as well.
  Status Submit(const Context&, std::string user, std::string msg, Done done) override {
    // Looked up before the call is stored, so it tells what had been broadcast when the room was
    // reached. A room built without an Announcements object reports false.
    bool announced = ann_ && ann_->Has(msg);
    std::string seen = probe ? probe() : "";
    {
      std::lock_guard lock(mu_);
      calls_.push_back({user, msg, announced, std::move(seen)});
    }
    cv_.notify_all();
    if (fail_.empty()) return {};
    if (!later_) return Fail(fail_);
    // The callback runs on a different thread than Submit, as it would for a real request, but the
    // join means it has finished by the time Submit returns, and no thread outlives the room.
    std::thread([done = std::move(done), fail = fail_] { done(Fail(fail)); }).join();
    return {};
  }
  // Waits until at least n calls arrived (or a second passed).
  std::vector<Call> WaitCalls(size_t n) {
    // On a timeout this hands back whatever has arrived, possibly less than n, so callers still
    // have to check the size before they trust an index.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // The calls after a short pause (for "nothing more arrives").
  std::vector<Call> Settled() {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::function<std::string()> probe;  // set before the scheduler runs

 private:
  Announcements* ann_;
  std::string fail_;
  bool later_;
  std::mutex mu_;  // guards calls_
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// A schedule store in memory that counts its calls and fails on demand.
class FakeStore : public ScheduleStore {
 public:
  void Add(Schedule s) {
    std::lock_guard lock(mu);
    rows.push_back(std::move(s));
  }
  // Returns disabled rows too, unlike Enabled below. That is what lets a disabled schedule be
  // found and run by hand.
  Result<std::vector<Schedule>> List(const std::string& roomID) override {
    std::lock_guard lock(mu);
    std::vector<Schedule> out;
    for (const auto& r : rows)
      if (r.RoomID == roomID) out.push_back(r);
    return out;
  }
  Result<std::vector<Schedule>> Enabled() override {
    std::lock_guard lock(mu);
    // Stands for a read that fails as a whole: the caller gets an error, not an empty list.
    if (failList) return Fail("database is locked");
    std::vector<Schedule> out;
    for (const auto& r : rows)
      if (r.Enabled) out.push_back(r);
    return out;
  }
  // Takes no lock itself because Add does, and locking the same std::mutex twice on one thread is
  // not allowed. The creation time comes from the caller, replacing whatever the schedule carried.
  Result<Schedule> Create(Schedule sch, const std::string& now) override {
    sch.CreatedAt = now;
    Add(sch);
    return sch;
  }
  // Changing and removing do nothing here; those operations are tested against the database and
  // the files instead.
  Status Change(Schedule) override { return {}; }
  Status Remove(const std::string&, const std::string&) override { return {}; }
  // The counters go up before the failure check, so they count attempts, not successes. A failed
  // write leaves the row as it was, with its old LastRunAt, and the schedule therefore looks as if
  // it had not run.
  Status RecordRun(const std::string&, const std::string& id, const std::string& at,
                   bool disable) override {
    std::lock_guard lock(mu);
    ++lastRunCalls;
    if (disable) ++disableCalls;
    if (failWrites) return Fail("disk I/O error");
    for (auto& r : rows) {
      if (r.ID != id) continue;
      r.LastRunAt = at;
      if (disable) r.Enabled = false;
    }
    return {};
  }
  // An unknown id yields a default Schedule rather than an error, so a mistyped id in a test shows
  // up as empty fields.
  Schedule Row(const std::string& id) {
    std::lock_guard lock(mu);
    for (const auto& r : rows)
      if (r.ID == id) return r;
    return {};
  }

  std::mutex mu;  // guards everything below
  std::vector<Schedule> rows;
  bool failList = false;
  bool failWrites = false;
  int lastRunCalls = 0;
  int disableCalls = 0;
};

// Builds an enabled schedule whose message is "msg " plus its id, so a call seen by the room can
// be traced to its schedule: id "once" arrives as "msg once". LastRunAt stays empty, which means
// it has not run yet.
Schedule Stored(std::string id, std::string room, std::string cron, bool once = false,
                std::string user = "alice") {
  Schedule s;
  s.ID = std::move(id);
  s.RoomID = std::move(room);
  s.Cron = std::move(cron);
  s.Message = "msg " + s.ID;
  s.UserName = std::move(user);
  s.Enabled = true;
  s.Once = once;
  s.CreatedAt = "2029-12-31T08:00:00+08:00";
  return s;
}

// Collects what the process writes to stderr, from other threads as well. GoogleTest allows one
// capture at a time and Take ends it, so Take belongs exactly once after each construction, once
// the lines of interest have been written.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  std::string Take() { return ::testing::internal::GetCapturedStderr(); }
};

// ---------------------------------------------------------------------------
// Database form.

class StoreFormTest : public ::testing::Test {
 protected:
  // Loads just the room "r1". Tests that need a room without a handler simply name another one,
  // such as "ghost".
  void SetUp() override {
    store = std::make_shared<FakeStore>();
    sch = Scheduler::New(store);
    sch->Broadcast = ann.Func();
    sch->SetClockForTesting(clock.Func(), 30s);
    room = std::make_shared<FakeRoom>(&ann);
    sch->SetRooms({{"r1", room}});
  }

  test::ScratchDir dir;
  FakeClock clock{At(9, 0, 5)};
  Announcements ann;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<FakeRoom> room;
  // Declared last so that it is destroyed first: its clock and broadcast functions point into the
  // members above, which must still exist while it shuts down.
  std::shared_ptr<Scheduler> sch;
};

// The handlers' operations on the database: create fills in room,
// enabled, user and creation time and answers the stored record; a change
// gives an empty user name "scheduler" and keeps the creation time; a
// change of an unknown id is "schedule not found", a removal no error; a
// bad cron expression is refused before the store; no file is touched.
TEST_F(StoreFormTest, CreateChangeRemoveGoToTheDatabase) {
  auto db = store::Store::New((dir.path() / "data.db").string());
  ASSERT_TRUE(db) << db.error().message();
  // Replaces the scheduler from SetUp. This one gets no Broadcast, so the check near the end also
  // shows that a run works without anyone listening.
  sch = Scheduler::New(std::make_shared<DatabaseSchedules>(*db));
  sch->SetClockForTesting(clock.Func(), 30s);
  // Looks the record up through the scheduler, not the store, and gives a default Schedule if the
  // listing fails or the id is absent. Disabled records are found too, which the once-only part
  // below needs.
  auto row = [&](const std::string& id) {
    auto list = sch->ListSchedules("r1");
    for (const auto& s : list ? *list : std::vector<Schedule>{})
      if (s.ID == id) return s;
    return Schedule{};
  };
  Schedule in;
  in.ID = "7";
  in.Cron = "0 9 * * *";
  in.Message = "早报";
  auto created = sch->CreateSchedule("r1", in);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->RoomID, "r1");
  EXPECT_TRUE(created->Enabled);
  EXPECT_EQ(created->UserName, "scheduler");
  EXPECT_EQ(created->CreatedAt, "2030-01-01T09:00:05+08:00");
  EXPECT_EQ(row("7").Message, "早报");

  // Minutes end at 59, so 61 is refused. The id is still "7": the list of size one further down
  // confirms that nothing was added or replaced by this attempt.
  in.Cron = "61 * * * *";
  auto bad = sch->CreateSchedule("r1", in);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("无效的 cron 表达式: ")) << bad.error().message();

  // Carries neither id, user name nor creation time. The id comes from the call, and the other two
  // are checked below for what the scheduler fills in or keeps.
  Schedule change;
  change.Cron = "30 9 * * *";
  change.Message = "改";
  ASSERT_TRUE(sch->ChangeSchedule("r1", "7", change));
  EXPECT_EQ(row("7").Cron, "30 9 * * *");
  EXPECT_EQ(row("7").UserName, "scheduler");
  EXPECT_EQ(row("7").CreatedAt, "2030-01-01T09:00:05+08:00");
  auto unknown = sch->ChangeSchedule("r1", "nope", change);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "schedule not found");
  EXPECT_TRUE(unknown.error().Is(ErrorCode::kNotFound));

  auto list = sch->ListSchedules("r1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // Removing an unknown id succeeds in the database form; the file form answers the same request
  // with "schedule 3 not found" in its own test.
  EXPECT_TRUE(sch->RemoveSchedule("r1", "nope"));
  ASSERT_TRUE(sch->RemoveSchedule("r1", "7"));
  EXPECT_TRUE(sch->ListSchedules("r1")->empty());

  // The timer over the database: a once-only schedule fires in its minute
  // and is recorded and disabled.
  auto dbRoom = std::make_shared<FakeRoom>();
  sch->SetRooms({{"r1", dbRoom}});
  Schedule once;
  once.ID = "8";
  once.Cron = "2030-01-01 09:00";
  once.Once = true;
  once.Message = "一次";
  ASSERT_TRUE(sch->CreateSchedule("r1", once));
  sch->tick(Context(), At(9, 0, 5));
  // The wait comes first because the room is called on another thread; the row can be read
  // straight after it, since a run is recorded before the room hears of it. at() throws if no call
  // came, where an index would read past the end.
  EXPECT_EQ(dbRoom->WaitCalls(1).at(0).message, "一次");
  EXPECT_FALSE(row("8").Enabled);
  EXPECT_EQ(row("8").LastRunAt, "2030-01-01T09:00:05+08:00");
  EXPECT_FALSE(sch->ListSchedules("../r1")) << "unsafe room ids are refused in both forms";
  EXPECT_FALSE(Exists(dir.path() / "rooms" / "r1" / "schedules.json")) << "no file was touched";
}

// Central European time, with its rules written out (no zone files needed):
// summer time from 02:00 on the last Sunday of March, back at 03:00 on the
// last Sunday of October.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Checks every 30 seconds, `minutes` long from `startUTC` (seconds since
// the epoch), in the local zone.
void CheckEvery30s(Scheduler& sch, int64_t startUTC, int minutes) {
  // Both ends are included: 180 minutes make 361 checks. Starting at second 5, they fall on :05
  // and :35, so each minute is looked at twice and a missing guard against repeats would show as
  // extra calls.
  for (int i = 0; i <= minutes * 2; ++i)
    sch.tick(Context(), ToLocal(std::chrono::system_clock::from_time_t(startUTC + 30 * i)));
}

// In the gap of spring (02:00 to 03:00 does not exist on 2025-03-30) a
// once-only time and a daily time fire at the first check after it, once;
// in the repeated hour of autumn each fires once as well.
TEST_F(StoreFormTest, SummerTimeChangesFireEveryScheduleOnce) {
  test::ScopedTZ tz(kBerlin);
  struct Case {
    const char* day;  // YYYY-MM-DD
    int64_t fromUTC;  // 01:00:05 local
    const char* fired;
  } cases[] = {
      {"2025-03-30", 1743292805, "2025-03-30T03:00:05+02:00"},
      {"2025-10-26", 1761433205, "2025-10-26T02:30:05+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    // A fresh store and room per case, so that counts start at zero and no LastRunAt carries over
    // from spring to autumn.
    store = std::make_shared<FakeStore>();
    room = std::make_shared<FakeRoom>();
    sch = Scheduler::New(store);
    sch->SetRooms({{"r1", room}});
    store->Add(Stored("once", "r1", std::string(c.day) + " 02:30", true));
    store->Add(Stored("daily", "r1", "30 2 * * *"));
    // The control: neither window reaches 05:30. Three hours from 01:00:05 end at 05:00:05 in
    // spring, when an hour is skipped, and at 03:00:05 in autumn, when one is repeated.
    store->Add(Stored("later", "r1", "30 5 * * *"));
    CheckEvery30s(*sch, c.fromUTC, 3 * 60);
    auto calls = room->Settled();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, "msg once");
    EXPECT_EQ(calls[1].message, "msg daily");
    // In spring the check at 01:59:35 is followed 30 seconds later by 03:00:05, the first one past
    // the missing 02:30. In autumn 02:30 comes twice, and the stamp's +02:00 shows that the first
    // pass fired, not the later one at +01:00.
    EXPECT_EQ(store->Row("once").LastRunAt, c.fired);
    EXPECT_FALSE(store->Row("once").Enabled);
    EXPECT_EQ(store->Row("daily").LastRunAt, c.fired);
    EXPECT_EQ(store->Row("later").LastRunAt, "");
  }
}

TEST_F(StoreFormTest, FiresOncePerMinuteDespiteTwoChecks) {
  store->Add(Stored("1", "r1", "* * * * *"));
  sch->tick(Context(), At(9, 0, 5));
  // Finds the run stored at 09:00:05, whose minute equals its own, and so leaves the schedule
  // alone. The single RecordRun call further down confirms that it did not even try.
  sch->tick(Context(), At(9, 0, 35));
  auto calls = room->WaitCalls(1);
  EXPECT_EQ(room->Settled().size(), 1u);
  EXPECT_EQ(calls[0].user, "alice");
  EXPECT_EQ(calls[0].message, "msg 1");
  EXPECT_TRUE(calls[0].announcedBefore);
  EXPECT_EQ(store->Row("1").LastRunAt, "2030-01-01T09:00:05+08:00");
  EXPECT_EQ(store->lastRunCalls, 1);
  EXPECT_EQ(
      ann.Items(),
      (std::vector<std::tuple<std::string, std::string, std::string>>{{"r1", "msg 1", "alice"}}));

  // A new minute makes the stored run irrelevant, and the same schedule fires again.
  sch->tick(Context(), At(9, 1, 5));
  EXPECT_EQ(room->WaitCalls(2).size(), 2u);
  EXPECT_EQ(store->Row("1").LastRunAt, "2030-01-01T09:01:05+08:00");
}

TEST_F(StoreFormTest, OnceOnlyFiresInItsMinuteAndIsDisabled) {
  store->Add(Stored("once", "r1", "2030-01-01 09:00", true));
  // This one and the next name the right minute in a layout the parser refuses, so they do not
  // fire. They stay enabled as well: being unusable is not the same as being done.
  store->Add(Stored("secs", "r1", "2030-01-01 09:00:00", true));
  store->Add(Stored("layout", "r1", "2030/01/01 09:00", true));
  store->Add(Stored("later", "r1", "2030-01-01 09:01", true));
  StderrCapture cap;
  // One second too early for the first schedule. The check at 09:00:01 fires it, and by 09:00:31
  // it is disabled and has a run in that minute.
  sch->tick(Context(), At(8, 59, 59));
  sch->tick(Context(), At(9, 0, 1));
  sch->tick(Context(), At(9, 0, 31));
  std::string log = cap.Take();
  auto calls = room->WaitCalls(1);
  ASSERT_EQ(room->Settled().size(), 1u);
  EXPECT_EQ(calls[0].message, "msg once");
  EXPECT_FALSE(store->Row("once").Enabled);
  EXPECT_EQ(store->Row("once").LastRunAt, "2030-01-01T09:00:01+08:00");
  EXPECT_TRUE(store->Row("secs").Enabled);
  EXPECT_TRUE(store->Row("later").Enabled);
  EXPECT_EQ(store->disableCalls, 1);
  EXPECT_NE(log.find("[scheduler] 触发定时任务: room=r1, schedule=once, message=msg once\n"),
            std::string::npos);
  EXPECT_NE(log.find("[scheduler] 单次任务已完成并禁用: once\n"), std::string::npos);
  // Positions in the log show the order: the firing is reported before the completion.
  EXPECT_LT(log.find("触发定时任务"), log.find("单次任务已完成并禁用"));
}

TEST_F(StoreFormTest, DueScheduleOfUnloadedRoomIsNeitherPostedNorRecorded) {
  store->Add(Stored("1", "ghost", "* * * * *"));
  StderrCapture cap;
  sch->tick(Context(), At(9, 0, 5));
  // The unloaded room leaves no trace at all: no log line, no broadcast and no recorded run. A
  // recorded run would block the firing expected below in the same minute.
  EXPECT_EQ(cap.Take(), "");
  EXPECT_TRUE(ann.Items().empty());
  EXPECT_EQ(store->lastRunCalls, 0);
  EXPECT_EQ(store->Row("1").LastRunAt, "");

  // Loaded before the next check of the same minute: it fires then.
  auto ghost = std::make_shared<FakeRoom>();
  sch->SetRooms({{"ghost", ghost}});
  sch->tick(Context(), At(9, 0, 35));
  EXPECT_EQ(ghost->WaitCalls(1).size(), 1u);
  EXPECT_EQ(store->Row("1").LastRunAt, "2030-01-01T09:00:35+08:00");
}

TEST_F(StoreFormTest, EmptyUserNameIsScheduler) {
  // Tuesday is weekday 2, matching At(), so the schedule is due. The fallback name has to reach
  // both the room and the broadcast.
  store->Add(Stored("1", "r1", "0 9 * * 2", false, ""));
  sch->tick(Context(), At(9, 0, 5));
  EXPECT_EQ(room->WaitCalls(1)[0].user, "scheduler");
  EXPECT_EQ(std::get<2>(ann.Items().at(0)), "scheduler");
}

// Five schedules that must not fire at 09:00:40, each for a different reason: an unparsable
// expression, a later minute, the wrong weekday, being disabled, and a run already stored for this
// minute. The unparsable one does not produce a log line either, so it cannot fill the log with
// every check.
TEST_F(StoreFormTest, NotDueInvalidOrDisabledSchedulesStayQuiet) {
  store->Add(Stored("bad", "r1", "not a cron"));
  store->Add(Stored("other", "r1", "30 9 * * *"));
  store->Add(Stored("monday", "r1", "0 9 * * 1"));
  auto off = Stored("off", "r1", "* * * * *");
  off.Enabled = false;
  store->Add(off);
  // The stored run is 40 seconds old but lies in the same minute. It is the calendar minute that
  // counts, not the time elapsed since.
  auto ran = Stored("ran", "r1", "* * * * *");
  ran.LastRunAt = "2030-01-01T09:00:00+08:00";  // already ran in this minute
  store->Add(ran);
  StderrCapture cap;
  sch->tick(Context(), At(9, 0, 40));
  EXPECT_EQ(cap.Take(), "");
  EXPECT_TRUE(room->Settled().empty());
  EXPECT_EQ(store->lastRunCalls, 0);
}

TEST_F(StoreFormTest, StoreFailures) {
  store->Add(Stored("1", "r1", "* * * * *"));
  store->failList = true;
  // The failed read costs this check its firings and nothing more; the same scheduler goes on
  // working in the second half of the test.
  sch->tick(Context(), At(9, 0, 5));
  EXPECT_TRUE(room->Settled().empty());

  // A run that cannot be recorded fires again at the next check of the minute.
  store->failList = false;
  // The fake store refuses the write and leaves LastRunAt empty, so the second check has no sign
  // of the first run. The message is delivered twice rather than lost.
  store->failWrites = true;
  sch->tick(Context(), At(9, 0, 5));
  sch->tick(Context(), At(9, 0, 35));
  EXPECT_EQ(room->WaitCalls(2).size(), 2u);
}

// A room can fail by refusing the message outright or by accepting it and reporting the failure
// through done. Both ways must end in the same log line.
TEST_F(StoreFormTest, FailedHandlingIsLogged) {
  auto failing = std::make_shared<FakeRoom>(nullptr, "room has no master agent configured");
  auto failsLater = std::make_shared<FakeRoom>(nullptr, "model call failed", /*later=*/true);
  sch->SetRooms({{"r1", failing}, {"r2", failsLater}});
  store->Add(Stored("1", "r1", "* * * * *"));
  store->Add(Stored("2", "r2", "* * * * *"));
  StderrCapture cap;
  sch->tick(Context(), At(9, 0, 5));
  failing->WaitCalls(1);
  failsLater->WaitCalls(1);
  std::string log = cap.Take();
  EXPECT_NE(log.find("[scheduler] 执行失败: room has no master agent configured\n"),
            std::string::npos);
  EXPECT_NE(log.find("[scheduler] 执行失败: model call failed\n"), std::string::npos);
}

// Running by hand ignores the schedule's own conditions: this one is disabled and its once-only
// time lies ten years back, yet it runs. Only the last run changes; the record keeps its flags,
// and a once-only schedule is not marked as done.
TEST_F(StoreFormTest, RunNowFindsStoredScheduleAndKeepsItsState) {
  auto s = Stored("7", "r1", "2020-01-01 00:00", true);
  s.Enabled = false;
  store->Add(s);
  // RunNow takes no time argument, unlike tick, so the stamp it records comes from the injected
  // clock.
  clock.Set(At(14, 30, 12));
  ASSERT_TRUE(sch->RunNow(Context(), "r1", "7"));
  auto calls = room->WaitCalls(1);
  EXPECT_EQ(calls[0].message, "msg 7");
  EXPECT_TRUE(calls[0].announcedBefore);
  auto row = store->Row("7");
  EXPECT_EQ(row.LastRunAt, "2030-01-01T14:30:12+08:00");
  EXPECT_FALSE(row.Enabled);
  EXPECT_TRUE(row.Once);
  EXPECT_EQ(store->disableCalls, 0);

  auto missing = sch->RunNow(Context(), "r1", "8");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "schedule 8 not found");
  // Stored, but its room has no handler. This separates "the schedule does not exist" from "the
  // room is not loaded", which have different messages.
  store->Add(Stored("9", "ghost", "* * * * *"));
  auto noRoom = sch->RunNow(Context(), "ghost", "9");
  ASSERT_FALSE(noRoom);
  EXPECT_EQ(noRoom.error().message(), "room ghost not found");
  // A schedule of another room is not found through this one.
  EXPECT_EQ(sch->RunNow(Context(), "r1", "9").error().message(), "schedule 9 not found");
}

TEST_F(StoreFormTest, FirstCheckRunsAtStart) {
  store->Add(Stored("1", "r1", "* * * * *"));
  // With an hour between checks, a call that arrives during the test can only come from the check
  // made at the start.
  sch->SetClockForTesting(clock.Func(), std::chrono::hours(1));
  StderrCapture cap;
  sch->Start();
  sch->Start();  // a second start while it runs does nothing
  EXPECT_EQ(room->WaitCalls(1).size(), 1u);
  sch->Stop();
  // Stopping twice is allowed, just as starting twice is.
  sch->Stop();
  std::string log = cap.Take();
  // The text says 30 seconds although the interval here is an hour, so it does not follow the
  // interval set for testing.
  EXPECT_NE(log.find("[scheduler] 调度器已启动，每 30 秒检查一次\n"), std::string::npos);
  EXPECT_NE(log.find("[scheduler] 调度器已停止\n"), std::string::npos);
}

TEST_F(StoreFormTest, LoopFiresOncePerMinuteConcurrent) {
  store->Add(Stored("1", "r1", "* * * * *"));
  // At 5 ms the loop makes many checks while the clock stands still at 09:00:05. Just the stored
  // last run keeps them from firing again.
  sch->SetClockForTesting(clock.Func(), 5ms);
  StderrCapture cap;
  sch->Start();
  room->WaitCalls(1);
  std::this_thread::sleep_for(60ms);  // many more checks in the same minute
  EXPECT_EQ(room->Settled().size(), 1u);
  // Moving the clock is enough: the running loop picks up the new minute at its next check.
  clock.Set(At(9, 1, 0));
  EXPECT_EQ(room->WaitCalls(2).size(), 2u);
  // Rooms change while the loop runs.
  auto other = std::make_shared<FakeRoom>();
  // Minute 09:01 has already been recorded, so swapping the room does not fire anything by itself.
  // The message for 09:02 then goes to the new handler, and the old one stays at two calls.
  sch->SetRooms({{"r1", other}});
  clock.Set(At(9, 2, 0));
  EXPECT_EQ(other->WaitCalls(1).size(), 1u);
  sch.reset();  // the last owner stops and joins the loop
  // Taken after the loop has been joined, so its last log lines are still captured. The text
  // itself is not examined.
  cap.Take();
  EXPECT_EQ(room->Settled().size(), 2u);
}

// ---------------------------------------------------------------------------
// File form.

class FileFormTest : public ::testing::Test {
 protected:
  // Creates the folder of both rooms, since the scheduler does not create one, but loads a handler
  // for "r1" alone. "r2" thus serves as a room that has files and no handler. The FileSchedules
  // object is kept so that tests can read a room's list without going through the scheduler.
  void SetUp() override {
    rooms = dir.path() / "rooms";
    (void)MakeDirs(rooms / "r1");
    (void)MakeDirs(rooms / "r2");
    files = std::make_shared<FileSchedules>(rooms);
    sch = Scheduler::New(files);
    sch->Broadcast = ann.Func();
    sch->SetClockForTesting(clock.Func(), 30s);
    room = std::make_shared<FakeRoom>(&ann);
    sch->SetRooms({{"r1", room}});
  }
  // A missing file gives a marker instead of an empty string, so "was not written" and "was
  // written empty" can be told apart.
  std::string File(const std::string& room = "r1") {
    auto t = ReadFile(rooms / room / "schedules.json");
    return t ? *t : "<missing>";
  }
  // Writes past the scheduler, to set up any content, including broken JSON. A failed ASSERT
  // leaves just this helper, not the test that called it.
  void WriteSchedules(const std::string& text, const std::string& room = "r1") {
    ASSERT_TRUE(WriteFile(rooms / room / "schedules.json", text));
  }

  test::ScratchDir dir;
  std::filesystem::path rooms;
  FakeClock clock{At(9, 0, 5)};
  Announcements ann;
  std::shared_ptr<FakeRoom> room;
  std::shared_ptr<FileSchedules> files;
  std::shared_ptr<Scheduler> sch;
};

// Two enabled schedules and a disabled one, laid out as the encoder writes them except for the raw
// <, > and & in the first message. The encoder would escape these, so a file still equal to this
// text has not been rewritten.
constexpr char kTwoSchedules[] = R"([
  {
    "id": "1",
    "room_id": "r1",
    "cron": "* * * * *",
    "message": "every <minute> & more",
    "user_name": "",
    "enabled": true,
    "once": false,
    "created_at": "2029-12-31T08:00:00+08:00",
    "last_run_at": ""
  },
  {
    "id": "2",
    "room_id": "r1",
    "cron": "2030-01-01 09:00",
    "message": "一次",
    "user_name": "bob",
    "enabled": true,
    "once": true,
    "created_at": "2029-12-31T08:00:00+08:00",
    "last_run_at": ""
  },
  {
    "id": "3",
    "room_id": "r1",
    "cron": "* * * * *",
    "message": "off",
    "user_name": "bob",
    "enabled": false,
    "once": false,
    "created_at": "2029-12-31T08:00:00+08:00",
    "last_run_at": ""
  }
])";

TEST_F(FileFormTest, CheckFiresRecordsAndDisablesInTheFile) {
  WriteSchedules(kTwoSchedules);
  StderrCapture cap;
  sch->tick(Context(), At(9, 0, 5));
  // Falls in the minute just recorded, so it must add neither a call nor a change to the file: the
  // stamps expected below are those of 09:00:05.
  sch->tick(Context(), At(9, 0, 35));
  std::string log = cap.Take();
  room->WaitCalls(2);
  auto calls = room->Settled();
  ASSERT_EQ(calls.size(), 2u);
  // Each message is handled on its own thread: in either order.
  std::sort(calls.begin(), calls.end(),
            [](const Call& a, const Call& b) { return a.message < b.message; });
  // After the sort the ASCII message comes first, since the UTF-8 bytes of the other one have
  // higher values.
  EXPECT_EQ(calls[0].user, "scheduler");
  EXPECT_EQ(calls[0].message, "every <minute> & more");
  EXPECT_EQ(calls[1].user, "bob");
  EXPECT_EQ(calls[1].message, "一次");
  // Compares the whole text, so changes to fields nobody asked about would show. The run is
  // entered for the two that fired, the once-only one is switched off, and the disabled entry is
  // untouched. The empty user name stays empty in the file even though the room was given
  // "scheduler".
  EXPECT_EQ(File(), R"([
  {
    "id": "1",
    "room_id": "r1",
    "cron": "* * * * *",
    "message": "every \u003cminute\u003e \u0026 more",
    "user_name": "",
    "enabled": true,
    "once": false,
    "created_at": "2029-12-31T08:00:00+08:00",
    "last_run_at": "2030-01-01T09:00:05+08:00"
  },
  {
    "id": "2",
    "room_id": "r1",
    "cron": "2030-01-01 09:00",
    "message": "一次",
    "user_name": "bob",
    "enabled": false,
    "once": true,
    "created_at": "2029-12-31T08:00:00+08:00",
    "last_run_at": "2030-01-01T09:00:05+08:00"
  },
  {
    "id": "3",
    "room_id": "r1",
    "cron": "* * * * *",
    "message": "off",
    "user_name": "bob",
    "enabled": false,
    "once": false,
    "created_at": "2029-12-31T08:00:00+08:00",
    "last_run_at": ""
  }
])");
  EXPECT_NE(log.find("[scheduler] 单次任务已完成并禁用: 2\n"), std::string::npos);
}

TEST_F(FileFormTest, DueScheduleOfUnloadedRoomIsNeitherPostedNorRecorded) {
  WriteSchedules(kTwoSchedules, "r2");
  sch->tick(Context(), At(9, 0, 5));
  EXPECT_TRUE(room->Settled().empty());
  EXPECT_TRUE(ann.Items().empty());
  EXPECT_EQ(File("r2"), kTwoSchedules);  // not rewritten
}

TEST_F(FileFormTest, UnreadableFilesAreSkipped) {
  // Valid JSON, but a single object where a list is expected. It would be due this minute if it
  // were read as a schedule.
  WriteSchedules(R"({"id": "1", "cron": "* * * * *"})", "r2");
  // One handler serves both rooms, so the count of two below covers "r1" and "r2" together: the
  // bad file neither fires nor holds up the good one.
  sch->SetRooms({{"r1", room}, {"r2", room}});
  WriteSchedules(kTwoSchedules);
  sch->tick(Context(), At(9, 0, 5));
  EXPECT_EQ(room->WaitCalls(2).size(), 2u);
  EXPECT_EQ(File("r2"), R"({"id": "1", "cron": "* * * * *"})");

  // The decoder's own error, without a prefix naming the file.
  auto notArray = files->Load("r2");
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().message(), "json: cannot unmarshal object into a list of schedules");
  // A wrong type inside an entry fails the whole load, and the message names the field and the
  // type it wanted.
  WriteSchedules("[{\"id\": 1}]", "r2");
  auto badField = files->Load("r2");
  ASSERT_FALSE(badField);
  EXPECT_NE(badField.error().message().find("\"id\" of type string"), std::string::npos);
  WriteSchedules("[1, 2", "r2");
  EXPECT_FALSE(files->Load("r2"));
}

TEST_F(FileFormTest, ReadingIgnoresUnknownKeysAndNull) {
  // A bare null reads as an empty list, the same result as a file that does not exist, checked at
  // the end.
  WriteSchedules("null");
  auto empty = files->Load("r1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unknown keys are skipped, and a null field keeps its default value. A null entry still takes
  // its place in the list as a default schedule, so positions do not shift.
  WriteSchedules(R"([{"id": "1", "extra": [1, 2], "enabled": true, "message": null}, null])");
  auto list = files->Load("r1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "1");
  EXPECT_TRUE((*list)[0].Enabled);
  EXPECT_EQ((*list)[0].Message, "");
  EXPECT_EQ((*list)[1].ID, "");
  auto missing = files->Load("r2");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(FileFormTest, AddCreatesTheFile) {
  clock.Set(At(10, 20, 30));
  Schedule s;
  s.ID = "100";
  s.RoomID = "r1";
  s.Cron = "0 9 * * 1-5";
  s.Message = "早会";
  s.Enabled = true;
  // The creation time is overwritten from the clock, while the last run set on the next line
  // passes through unchanged. The exact text below pins both down.
  s.CreatedAt = "ignored";
  s.LastRunAt = "kept";
  ASSERT_TRUE(sch->CreateSchedule("r1", s));
  EXPECT_EQ(File(), R"([
  {
    "id": "100",
    "room_id": "r1",
    "cron": "0 9 * * 1-5",
    "message": "早会",
    "user_name": "scheduler",
    "enabled": true,
    "once": false,
    "created_at": "2030-01-01T10:20:30+08:00",
    "last_run_at": "kept"
  }
])");
  // Added to the file that now exists: the new entry goes to the end, and a user name that was
  // given is kept instead of being replaced by "scheduler".
  s.ID = "101";
  s.Once = true;
  s.Cron = "2030-01-02 08:00";
  s.UserName = "carol";
  ASSERT_TRUE(sch->CreateSchedule("r1", s));
  auto list = files->Load("r1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "101");
  EXPECT_EQ((*list)[1].UserName, "carol");
}

TEST_F(FileFormTest, AddRefusesBadTimesAndWritesNothing) {
  Schedule s;
  s.ID = "1";
  // Two words, hence the "2" in the parser's message, where five fields are needed.
  s.Cron = "every day";
  auto bad = sch->CreateSchedule("r1", s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无效的 cron 表达式: cron 表达式需要5个字段，得到 2 个");
  // Once decides how Cron is read: the same field must now hold a date and time. The seconds at
  // the end already break the exact layout.
  s.Once = true;
  s.Cron = "2030-01-01 09:00:00";
  auto badOnce = sch->CreateSchedule("r1", s);
  ASSERT_FALSE(badOnce);
  EXPECT_TRUE(badOnce.error().message().starts_with("无效的单次时间格式，应为 YYYY-MM-DD HH:MM: "));
  // Both refusals came before the file was touched, so it does not exist yet.
  EXPECT_EQ(File(), "<missing>");
  // A broken file is reported, not replaced.
  WriteSchedules("{");
  s.Cron = "2030-01-01 09:00";
  EXPECT_FALSE(sch->CreateSchedule("r1", s));
  EXPECT_EQ(File(), "{");
  // The room folder must exist.
  EXPECT_FALSE(sch->CreateSchedule("nowhere", s));
  EXPECT_FALSE(Exists(rooms / "nowhere"));
}

TEST_F(FileFormTest, UpdateKeepsIdentityAndCreationTime) {
  WriteSchedules(kTwoSchedules);
  Schedule u;
  // Id, room and creation time in the update are decoys. The schedule is found by the id in the
  // call, and these three must come out as they were stored.
  u.ID = "other";
  u.RoomID = "elsewhere";
  u.Cron = "*/5 * * * *";
  u.Message = "changed";
  u.Enabled = false;
  u.CreatedAt = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(sch->ChangeSchedule("r1", "2", u));
  auto list = files->Load("r1");
  ASSERT_TRUE(list);
  // Index 1 is the place the schedule had before: a change replaces the entry where it stands and
  // does not move it to the end.
  const Schedule& s = (*list)[1];
  EXPECT_EQ(s.ID, "2");
  EXPECT_EQ(s.RoomID, "r1");
  EXPECT_EQ(s.Cron, "*/5 * * * *");
  EXPECT_EQ(s.Message, "changed");
  EXPECT_EQ(s.UserName, "bob");  // kept: none was given
  EXPECT_FALSE(s.Enabled);
  // The stored schedule was once-only. The flag is taken over from the update together with the
  // new expression, as the two have to fit each other.
  EXPECT_FALSE(s.Once);
  EXPECT_EQ(s.CreatedAt, "2029-12-31T08:00:00+08:00");
  EXPECT_EQ(s.LastRunAt, "");

  // The file form puts the id into this message; the database form says just "schedule not found".
  auto missing = sch->ChangeSchedule("r1", "9", u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "schedule 9 not found");
  u.Cron = "* *";
  EXPECT_EQ(sch->ChangeSchedule("r1", "2", u).error().message(),
            "无效的 cron 表达式: cron 表达式需要5个字段，得到 2 个");
  // A once-only time that could never fire is refused on update too.
  u.Once = true;
  u.Cron = "whenever";
  auto never = sch->ChangeSchedule("r1", "2", u);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().message().starts_with("无效的单次时间格式，应为 YYYY-MM-DD HH:MM: "))
      << never.error().message();
  u.Cron = "2030-01-01 09:00";
  EXPECT_TRUE(sch->ChangeSchedule("r1", "2", u));
}

// Removing keeps the order of the remaining entries. When none are left the file stays and holds
// "[]", and a further removal is an error because the id can no longer be found.
TEST_F(FileFormTest, DeleteTheLastLeavesAnEmptyArray) {
  WriteSchedules(kTwoSchedules);
  ASSERT_TRUE(sch->RemoveSchedule("r1", "2"));
  auto list = files->Load("r1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "1");
  EXPECT_EQ((*list)[1].ID, "3");
  ASSERT_TRUE(sch->RemoveSchedule("r1", "1"));
  ASSERT_TRUE(sch->RemoveSchedule("r1", "3"));
  EXPECT_EQ(File(), "[]");
  auto missing = sch->RemoveSchedule("r1", "3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "schedule 3 not found");
}

TEST_F(FileFormTest, RunNowOfDisabledSchedule) {
  WriteSchedules(kTwoSchedules);
  // Differs from the 09:00:05 of SetUp, so the stamp below can only come from this run.
  clock.Set(At(15, 0, 0));
  StderrCapture cap;
  ASSERT_TRUE(sch->RunNow(Context(), "r1", "3"));
  auto calls = room->WaitCalls(1);
  EXPECT_EQ(calls[0].message, "off");
  EXPECT_EQ(calls[0].user, "bob");
  EXPECT_TRUE(calls[0].announcedBefore);
  auto list = files->Load("r1");
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)[2].Enabled);
  EXPECT_EQ((*list)[2].LastRunAt, "2030-01-01T15:00:00+08:00");
  EXPECT_EQ(cap.Take().find("触发定时任务"), std::string::npos);  // no log line by hand

  EXPECT_EQ(sch->RunNow(Context(), "r1", "nope").error().message(), "schedule nope not found");
  // "r2" now has the schedule on disk but no handler. The run is refused before anything is
  // recorded, as the unchanged text shows.
  WriteSchedules(kTwoSchedules, "r2");
  EXPECT_EQ(sch->RunNow(Context(), "r2", "1").error().message(), "room r2 not found");
  EXPECT_EQ(File("r2"), kTwoSchedules);
}

// A run is announced before the file records it, and the room is called
// only once the file holds the run: by hand and by the timer.
TEST_F(FileFormTest, RunIsAnnouncedThenRecordedThenStarted) {
  // Describes schedule "2", the second entry, as its last run and its state: "|on" before a run,
  // "2030-01-01T09:00:05+08:00|off" after the timer has run it. It reads the file afresh at each
  // call, so it shows what is really on disk when the broadcast or the room call happens.
  auto lastRun = [this] {
    auto list = files->Load("r1");
    return list && !list->empty() ? (*list)[1].LastRunAt + "|" + ((*list)[1].Enabled ? "on" : "off")
                                  : std::string("<unreadable>");
  };
  ann.probe = lastRun;
  room->probe = lastRun;
  // By hand, one message is posted and the schedule stays on. The timer finds two schedules due at
  // 09:00 and switches the once-only one off, hence the count of 2 and the "off".
  struct Case {
    const char* name;
    std::function<void()> run;
    size_t calls;       // messages it posts
    std::string after;  // the schedule "2" once the run is recorded
  } cases[] = {
      {"RunNow", [&] { ASSERT_TRUE(sch->RunNow(Context(), "r1", "2")); }, 1,
       "2030-01-01T15:00:00+08:00|on"},
      {"Tick", [&] { sch->tick(Context(), At(9, 0, 5)); }, 2, "2030-01-01T09:00:05+08:00|off"},
  };
  clock.Set(At(15, 0, 0));
  // The room and the announcements keep adding up over both cases. This is where the current case
  // begins: the first case ends with 1 call, so the second waits for 1 + 2 = 3.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the file back to its state before a run; otherwise the second case would start with the
    // stamp of the first.
    WriteSchedules(kTwoSchedules);
    c.run();
    auto calls = room->WaitCalls(seen + c.calls);
    std::vector<std::string> probed = ann.Probed();
    ASSERT_EQ(calls.size(), seen + c.calls);
    ASSERT_EQ(probed.size(), seen + c.calls);
    EXPECT_EQ(probed[seen], "|on");  // announced before the record
    for (size_t i = seen; i < calls.size(); ++i) {
      // The probe describes schedule "2", so it says something about the order only for the call
      // that belongs to it. The message of schedule "1" is passed over.
      if (calls[i].message == "一次") {
        EXPECT_EQ(calls[i].probed, c.after);  // started after it
      }
    }
    EXPECT_EQ(lastRun(), c.after);
    seen = calls.size();
  }
}

TEST_F(FileFormTest, RunNowFailureIsLogged) {
  auto failing = std::make_shared<FakeRoom>(nullptr, "boom");
  sch->SetRooms({{"r1", failing}});
  WriteSchedules(kTwoSchedules);
  StderrCapture cap;
  // RunNow reports success although the room refuses: its result says that the run was started,
  // and the room's failure goes to the log. The wording there differs from the timer's, which
  // tells the two apart.
  ASSERT_TRUE(sch->RunNow(Context(), "r1", "1"));
  failing->WaitCalls(1);
  EXPECT_NE(cap.Take().find("[scheduler] 手动执行失败: boom\n"), std::string::npos);
}

TEST_F(FileFormTest, UnsafeRoomIdsAreRefused) {
  (void)WriteFile(dir.path() / "schedules.json", "[]");
  Schedule s;
  s.ID = "1";
  s.Cron = "* * * * *";
  // With "..", the path would lead from the rooms folder to the schedules.json written above, and
  // the empty id and "." would mean the rooms folder itself. The others contain a separator, the
  // backslash being one on Windows. Every operation has to refuse them, reading as well as
  // writing.
  for (const char* id : {"..", ".", "", "a/b", "../r1", "r1/..", "a\\b"}) {
    SCOPED_TRACE(id);
    auto load = files->Load(id);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().code(), ErrorCode::kInvalid);
    EXPECT_FALSE(files->Save(id, {s}));
    EXPECT_FALSE(sch->CreateSchedule(id, s));
    EXPECT_FALSE(sch->ChangeSchedule(id, "1", s));
    EXPECT_FALSE(sch->RemoveSchedule(id, "1"));
    EXPECT_FALSE(sch->RunNow(Context(), id, "1"));
  }
  // Neither the file outside the rooms folder nor the one of "r1", which some of the ids lead to,
  // was changed or created.
  EXPECT_EQ(*ReadFile(dir.path() / "schedules.json"), "[]");
  EXPECT_EQ(File(), "<missing>");
}

// Adding means reading the list, extending it and writing it back. If two of these overlapped, or
// a check wrote back an older list, entries would be lost and the final count would fall short of
// 80.
TEST_F(FileFormTest, AddConcurrent) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Schedule s;
        // Unique across threads, because i stays below 100: thread 0 uses 0 to 9, thread 7 uses
        // 700 to 709.
        s.ID = std::to_string(t * 100 + i);
        s.Cron = "* * * * *";
        s.Enabled = true;
        EXPECT_TRUE(sch->CreateSchedule("r1", s));
        (void)files->Load("r1");
      }
    });
  }
  // Checks run alongside and record runs in the same file.
  for (int i = 0; i < 20; ++i) sch->tick(Context(), At(9, i, 0));
  for (auto& th : threads) th.join();
  auto list = files->Load("r1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
  room->Settled();
}

TEST(EncodeSchedules, EmptyAndEscapes) {
  EXPECT_EQ(EncodeSchedules({}), "[]");
  Schedule s;
  s.Message = "a\"b\\c\n<&>";
  std::string text = EncodeSchedules({s});
  EXPECT_NE(text.find(R"("message": "a\"b\\c\n\u003c\u0026\u003e")"), std::string::npos);
  auto back = DecodeSchedules(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].Message, s.Message);
  // The text ends with the bracket, without a trailing newline.
  EXPECT_EQ(text.back(), ']');
}

}  // namespace
}  // namespace orv::scheduler
