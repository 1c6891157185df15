/*
 * Exercises the SQLite store through its public calls, on a fresh database file in a scratch
 * directory for each test. Most tests write through the store, read back through it, and compare;
 * some also open the same file on a plain connection to check or change what the store does not
 * expose, such as NULL columns, timestamps and the search index. Results carry either a value or
 * an error, so tests check for success before they use the value where a failure is plausible. The
 * concurrent tests share one store between threads and judge the outcome after joining them.
 */
#include "store/store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace orv::store {
namespace {

// Gives each test an open store on its own empty database. A failed ASSERT in SetUp makes
// GoogleTest skip the test body, so tests can use st without checking it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::New(dbPath());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st = *s;
  }
  // The store and the plain connections must name the same file, so both take the path from here.
  std::string dbPath() const { return (dir.path() / "t.db").string(); }

  // Runs one statement on a separate plain connection.
  void execRaw(const std::string& sql) {
    SQLite::Database db(dbPath(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);  // the store's index line may be writing
    db.exec(sql);
  }

  // Sets only what an ordinary message needs. Filename, title, group and part type keep their
  // defaults, which MessageRoundTrip relies on for its plain case.
  Message msg(std::string room, std::string content) {
    Message m;
    m.RoomID = std::move(room);
    m.Agent = "a";
    m.Role = "member";
    m.Content = std::move(content);
    return m;
  }

  // Declared before st on purpose: members are destroyed in reverse order, so the fixture lets go
  // of the store before the directory is removed.
  test::ScratchDir dir;
  std::shared_ptr<Store> st;
};

int countPartTypeColumns(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "PRAGMA table_info(messages)");
  int n = 0;
  while (q.executeStep()) n += q.getColumn(1).getString() == "part_type";
  return n;
}

// Builds a messages table without part_type, then opens it twice. The old row must survive and
// read as part type "text", though it was written before the column existed.
TEST(StoreOpen, MigratesOldMessagesTableOnce) {
  test::ScratchDir dir;
  std::string path = (dir.path() / "old.db").string();
  {
    // The inner block closes this connection before the store opens the file, so no handle of the
    // test is in the way of the schema change.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, room_id TEXT NOT NULL, "
        "agent TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', filename "
        "TEXT, title TEXT, group_id INTEGER, created_at TEXT NOT NULL DEFAULT "
        "(datetime('now')))");
    db.exec("INSERT INTO messages (room_id, agent, role, content) VALUES ('r', 'u', 'user', 'x')");
  }
  EXPECT_EQ(countPartTypeColumns(path), 0);
  // The second round meets a table that already has the column. SQLite refuses to add a column
  // twice, so the store must notice that and leave the table alone.
  for (int round = 0; round < 2; ++round) {
    auto s = Store::New(path);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto rows = (*s)->GetMessages("r", 0, 0);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].PartType, "text");
    EXPECT_EQ((*rows)[0].Content, "x");
    ASSERT_TRUE((*s)->Close().has_value());
    EXPECT_EQ(countPartTypeColumns(path), 1);
  }
}

// SQLite cannot open a directory as a database. The failure has to come back as an error with a
// text, not as an exception.
TEST(StoreOpen, FailsOnDirectory) {
  test::ScratchDir dir;
  auto s = Store::New(dir.path().string());
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().message().empty());
}

// WAL mode is recorded in the database file itself, which is why a second connection can see what
// the store has set.
TEST_F(StoreTest, ConnectionSettings) {
  SQLite::Database db(dbPath(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(StoreTest, MessageRoundTrip) {
  // The message to insert, then the values expected on reading it back. They differ from the input
  // where the store fills in a default: an unset part type must come back as "text".
  struct Case {
    std::string name;
    Message in;
    std::string filename, title, partType;
    std::optional<int64_t> group;
  };
  Message plain = msg("r", "hello");
  Message full = msg("r", "doc");
  full.Filename = "a.md";
  full.Title = "标题";
  full.GroupID = 42;
  full.PartType = "document";
  std::vector<Case> cases = {
      {"empty filename and title", plain, "", "", "text", std::nullopt},
      {"all fields", full, "a.md", "标题", "document", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = st->InsertMessage(c.in);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    auto rows = st->GetMessages("r", 0, 0);
    ASSERT_TRUE(rows.has_value());
    ASSERT_FALSE(rows->empty());
    // Both cases write to the same room and the listing runs from oldest to newest, so the row
    // just inserted is the last one.
    const Message& m = rows->back();
    EXPECT_EQ(m.ID, *id);
    EXPECT_EQ(m.RoomID, "r");
    EXPECT_EQ(m.Agent, "a");
    EXPECT_EQ(m.Role, "member");
    EXPECT_EQ(m.Content, c.in.Content);
    EXPECT_EQ(m.Filename, c.filename);
    EXPECT_EQ(m.Title, c.title);
    EXPECT_EQ(m.GroupID, c.group);
    EXPECT_EQ(m.PartType, c.partType);
    EXPECT_EQ(m.CreatedAt.size(), 19u) << m.CreatedAt;  // YYYY-MM-DD HH:MM:SS
  }
  // Empty texts are stored as NULL, not as ''.
  SQLite::Database db(dbPath(), SQLite::OPEN_READONLY);
  // Only the plain message counts here; the other row has all three columns set. Reading through
  // the store could not show this, because NULL comes back as an empty string.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM messages WHERE filename IS NULL AND title IS NULL "
                          "AND group_id IS NULL")
                .getInt(),
            1);
}

// A listing runs from oldest to newest, by created_at and then by id, and the offset counts from
// the oldest row. The row in the other room must not appear in any page.
TEST_F(StoreTest, GetMessagesPaging) {
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(st->InsertMessage(msg("r", std::to_string(i))));
  ASSERT_TRUE(st->InsertMessage(msg("other", "x")));
  // All rows share one timestamp, so id decides the order.
  execRaw("UPDATE messages SET created_at = '2025-01-01 00:00:00'");
  // Row 204 has the highest id but now the earliest time, so it must come first. That proves time
  // is compared before id.
  execRaw("UPDATE messages SET created_at = '2024-12-31 23:59:59' WHERE content = '204'");

  struct Case {
    int limit, offset;
    size_t size;
    std::string first, last;
  };
  // The order is 204, 0, 1, ... 203. A limit of 0 or below means 200 rows: 204 and then 0 to 198.
  // Limit 3 at offset 2 gives 1, 2, 3. Offset 200 leaves 199 to 203, and an offset past the end
  // gives an empty page, not an error.
  std::vector<Case> cases = {
      {0, 0, 200, "204", "198"}, {-5, 0, 200, "204", "198"},  {3, 0, 3, "204", "1"},
      {3, 2, 3, "1", "3"},       {500, 200, 5, "199", "203"}, {10, 300, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " offset " << c.offset);
    auto rows = st->GetMessages("r", c.limit, c.offset);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), c.size);
    // front() and back() must not be called on an empty vector.
    if (c.size == 0) continue;
    EXPECT_EQ(rows->front().Content, c.first);
    EXPECT_EQ(rows->back().Content, c.last);
  }
  auto none = st->GetMessages("nobody", 0, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A search hit's position is the offset at which the default listing starts
// with it: rows the listing hides (reasoning, tool rounds, approvals) do not
// count. The same for the position of a timeline's message.
TEST_F(StoreTest, SearchPositionIsAnOffsetIntoTheListing) {
  // Inserts a message of the given part type and returns its id. The lambda returns a value, so it
  // cannot use ASSERT; a failed insert is reported and gives 0.
  auto add = [&](std::string content, std::string part) {
    Message m = msg("r", std::move(content));
    m.PartType = std::move(part);
    auto id = st->InsertMessage(m);
    EXPECT_TRUE(id.has_value());
    return id ? *id : 0;
  };
  add("你好", "text");
  for (const char* part : {"reasoning", "tool", "approval"}) add("想法", part);
  add("其他", "text");
  int64_t hit = add("目标段落", "text");
  auto hits = st->Search("目标", "r", 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  // Positions start at 0. Two visible texts come before the hit and the three hidden rows between
  // them are skipped, so the position is 2, not 5.
  EXPECT_EQ((*hits)[0].Position, 2);
  auto page = st->GetMessages("r", 10, static_cast<int>((*hits)[0].Position));
  ASSERT_TRUE(page.has_value());
  ASSERT_FALSE(page->empty());
  EXPECT_EQ(page->front().ID, hit);
  EXPECT_EQ(*st->GetMessagePosition("r", hit), 2);
  // Asked for, the hidden rows are listed.
  EXPECT_EQ(st->GetMessages("r", 10, 0, {.reasoning = true})->size(), 4u);
  // Three texts and one reasoning row made 4 above; with all three hidden kinds switched on, all 6
  // rows are listed.
  EXPECT_EQ(st->GetMessages("r", 10, 0, {true, true, true})->size(), 6u);
}

// Version numbers start at 1 and run separately for each pair of room and file name. The steps
// interleave the pairs, so a counter shared by room or by file would give a wrong number.
TEST_F(StoreTest, FileVersionsCountedPerRoomAndFile) {
  struct Step {
    std::string room, file;
    int want;
  };
  std::vector<Step> steps = {
      {"r", "a.md", 1}, {"r", "a.md", 2}, {"r", "b.md", 1},
      {"s", "a.md", 1}, {"r", "a.md", 3}, {"s", "a.md", 2},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto id = st->InsertFileVersion(s.room, s.file, "v" + std::to_string(i), "w");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    // Fetching by the expected number and comparing id and content shows that this insert, and no
    // earlier one, received that number.
    auto v = st->GetFileVersion(s.room, s.file, s.want);
    ASSERT_TRUE(v.has_value()) << "step " << i << ": " << v.error().message();
    EXPECT_EQ(v->ID, *id);
    EXPECT_EQ(v->Content, "v" + std::to_string(i));
    EXPECT_EQ(v->Agent, "w");
    EXPECT_EQ(v->RoomID, s.room);
    EXPECT_EQ(v->Filename, s.file);
    EXPECT_FALSE(v->CreatedAt.empty());
  }
  auto list = st->GetFileVersions("r", "a.md");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  // The newest version comes first. Steps 0, 1 and 4 wrote this file in room r, so version 3 holds
  // "v4" and version 1 holds "v0".
  EXPECT_EQ((*list)[0].Version, 3);
  EXPECT_EQ((*list)[0].Content, "v4");
  EXPECT_EQ((*list)[2].Version, 1);
  EXPECT_EQ((*list)[2].Content, "v0");
  auto empty = st->GetFileVersions("r", "none.md");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, GetFileVersionMissing) {
  ASSERT_TRUE(st->InsertFileVersion("r", "a.md", "x", ""));
  // Only version 1 of a.md in room r exists. Each lookup misses by one thing: the number, the
  // file, the room, or a number below the first version.
  for (auto [room, file, version] :
       {std::tuple{"r", "a.md", 2}, {"r", "b.md", 1}, {"s", "a.md", 1}, {"r", "a.md", 0}}) {
    auto v = st->GetFileVersion(room, file, version);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Is(ErrorCode::kNotFound));
    // The exact text is pinned, so rewording it in the store breaks this test.
    EXPECT_EQ(v.error().message(), "sql: no rows in result set");
  }
}

// A room without usage rows gives zeros rather than an error, although SQL's SUM over no rows is
// NULL.
TEST_F(StoreTest, TokenStats) {
  auto zero = st->GetRoomTokenStats("r");
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_EQ(zero->PromptTokens, 0);
  EXPECT_EQ(zero->CompletionTokens, 0);
  EXPECT_EQ(zero->TotalTokens, 0);

  ASSERT_TRUE(st->InsertTokenUsage("r", "m", 10, 5, 15));
  ASSERT_TRUE(st->InsertTokenUsage("r", "w", 1, 2, 3));
  ASSERT_TRUE(st->InsertTokenUsage("s", "m", 100, 100, 200));
  // Five billion does not fit in 32 bits, so the sums must be 64-bit all the way. Room r adds up
  // to 10 + 1 + 5000000000 prompt tokens and 5 + 2 + 0 completion tokens; room s stays out.
  ASSERT_TRUE(st->InsertTokenUsage("r", "m", 5000000000LL, 0, 5000000000LL));
  auto r = st->GetRoomTokenStats("r");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->PromptTokens, 5000000011LL);
  EXPECT_EQ(r->CompletionTokens, 7);
  EXPECT_EQ(r->TotalTokens, 5000000018LL);
}

// Eight threads add ten versions each to one file. Choosing the next number and inserting the row
// must act as one step, or two threads could pick the same number.
TEST_F(StoreTest, InsertFileVersionConcurrent) {
  constexpr int kThreads = 8, kEach = 10;
  // Threads only count failures here; the checks run on the main thread after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!st->InsertFileVersion("r", "a.md", std::to_string(t), "w")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = st->GetFileVersions("r", "a.md");
  ASSERT_TRUE(list.has_value());
  std::vector<int> got;
  for (const auto& v : *list) got.push_back(v.Version);
  std::sort(got.begin(), got.end());
  std::vector<int> want(kThreads * kEach);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i) + 1;
  // The sorted numbers must be exactly 1 to 80, so a duplicate and a gap both fail.
  EXPECT_EQ(got, want);
}

// One thread writes while four read. Neither side may fail, and rows that a reader has once seen
// must not vanish from its later reads.
TEST_F(StoreTest, ReadsDuringWritesConcurrent) {
  std::atomic<bool> done{false};
  std::atomic<int> writeFailures{0}, readFailures{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      if (!st->InsertMessage(msg("r", std::to_string(i)))) ++writeFailures;
      if (!st->InsertTokenUsage("r", "a", 1, 1, 2)) ++writeFailures;
    }
    // Set after the last write; the readers loop until they see it, so without it their joins
    // would never return.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!done) {
        auto rows = st->GetMessages("r", 1000, 0);
        auto stats = st->GetRoomTokenStats("r");
        // The order matters: size() is reached only when both reads succeeded. The limit of 1000
        // is above the 200 rows written, so paging cannot hide growth.
        if (!rows || !stats || rows->size() < last) {
          ++readFailures;
          continue;
        }
        last = rows->size();
      }
    });
  }
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(readFailures.load(), 0);
  auto rows = st->GetMessages("r", 1000, 0);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 200u);
}

// Closing twice succeeds both times. After that, reads and writes return an error value with this
// fixed text.
TEST_F(StoreTest, ClosedStoreFails) {
  ASSERT_TRUE(st->Close().has_value());
  ASSERT_TRUE(st->Close().has_value());
  auto w = st->InsertMessage(msg("r", "x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "sql: database is closed");
  auto r = st->GetMessages("r", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

// Schedules.

Schedule sched(std::string id, std::string room, std::string createdAt) {
  // An enabled, repeating schedule that has never run. Times are plain text to the store, so some
  // tests pass short markers such as "t1".
  Schedule s;
  s.ID = std::move(id);
  s.RoomID = std::move(room);
  s.Cron = "*/5 * * * *";
  s.Message = "提醒";
  s.UserName = "scheduler";
  s.Enabled = true;
  s.CreatedAt = std::move(createdAt);
  return s;
}

TEST_F(StoreTest, ScheduleRoundTrip) {
  // Inserted before "a" although created a day later, so the listing can only be right if it sorts
  // by created_at.
  ASSERT_TRUE(st->InsertSchedule(sched("b", "r", "2025-01-02T10:00:00+08:00")));
  Schedule once = sched("a", "r", "2025-01-01T10:00:00+08:00");
  once.Once = true;
  once.Enabled = false;
  // A one-time schedule carries a date and time in the same field, which the store returns
  // unchanged.
  once.Cron = "2025-02-01 09:30";
  ASSERT_TRUE(st->InsertSchedule(once));
  ASSERT_TRUE(st->InsertSchedule(sched("c", "other", "2025-01-01T00:00:00+08:00")));

  auto list = st->ListSchedules("r");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "a");  // ordered by created_at
  EXPECT_TRUE((*list)[0].Once);
  EXPECT_FALSE((*list)[0].Enabled);
  EXPECT_EQ((*list)[0].Cron, "2025-02-01 09:30");
  const Schedule& b = (*list)[1];
  EXPECT_EQ(b.ID, "b");
  EXPECT_EQ(b.RoomID, "r");
  EXPECT_EQ(b.Message, "提醒");
  EXPECT_EQ(b.UserName, "scheduler");
  EXPECT_TRUE(b.Enabled);
  EXPECT_FALSE(b.Once);
  EXPECT_EQ(b.CreatedAt, "2025-01-02T10:00:00+08:00");
  EXPECT_EQ(b.LastRunAt, "");
  SQLite::Database db(dbPath(), SQLite::OPEN_READONLY);
  // In SQL, || joins texts: enabled 1, once 0 and a NULL last run 1 give "101". It shows that a
  // schedule that has not run holds NULL, which the store reads back as an empty string.
  EXPECT_EQ(db.execAndGet("SELECT enabled || once || (last_run_at IS NULL) FROM schedules WHERE "
                          "id = 'b'")
                .getString(),
            "101");

  // The room differs but the id is taken: ids are unique across all rooms, not within one.
  auto dup = st->InsertSchedule(sched("b", "x", "t"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();

  auto none = st->ListSchedules("nobody");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, ScheduleUpdates) {
  ASSERT_TRUE(st->InsertSchedule(sched("a", "A", "t1")));
  ASSERT_TRUE(st->InsertSchedule(sched("b", "B", "t2")));

  // Room A cannot change room B's schedule.
  Schedule wrong = sched("b", "A", "ignored");
  // The update must match id and room together. A miss is a successful call that returns false, so
  // callers have to look at the value as well as at the error.
  wrong.Message = "changed";
  auto found = st->UpdateSchedule(wrong);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  auto b = st->ListSchedules("B");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Message, "提醒");

  // The recorded last run survives an update; created_at is kept.
  ASSERT_TRUE(st->UpdateLastRun("a", "2025-03-01T08:00:00+08:00"));
  // This struct has another CreatedAt and an empty LastRunAt. Neither may reach the row, or an
  // edit would wipe the time of the last run.
  Schedule upd = sched("a", "A", "ignored");
  upd.Cron = "0 9 * * *";
  upd.Message = "新消息";
  upd.UserName = "张三";
  upd.Once = true;
  found = st->UpdateSchedule(upd);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  auto a = st->ListSchedules("A");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].Cron, "0 9 * * *");
  EXPECT_EQ((*a)[0].Message, "新消息");
  EXPECT_EQ((*a)[0].UserName, "张三");
  EXPECT_TRUE((*a)[0].Once);
  EXPECT_EQ((*a)[0].CreatedAt, "t1");
  EXPECT_EQ((*a)[0].LastRunAt, "2025-03-01T08:00:00+08:00");

  // Disabled rows leave GetAllEnabled but stay listed.
  auto enabledIDs = [&] {
    // A set makes the comparison independent of the order in which schedules are returned.
    std::set<std::string> ids;
    auto all = st->GetAllEnabled();
    EXPECT_TRUE(all.has_value());
    if (all)
      for (const auto& s : *all) ids.insert(s.ID);
    return ids;
  };
  EXPECT_EQ(enabledIDs(), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(st->DisableSchedule("a"));
  EXPECT_EQ(enabledIDs(), (std::set<std::string>{"b"}));
  a = st->ListSchedules("A");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_FALSE((*a)[0].Enabled);

  // Deleting needs the right room; a missing row is no error.
  ASSERT_TRUE(st->DeleteSchedule("A", "b"));
  // The first of these two calls removes the row and the second finds nothing, yet both succeed.
  // Success therefore does not tell a caller that a row was removed.
  ASSERT_TRUE(st->DeleteSchedule("B", "b"));
  ASSERT_TRUE(st->DeleteSchedule("B", "b"));
  b = st->ListSchedules("B");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->empty());
}

// Comparing the whole text fixes the order of the keys, keeps Chinese text unescaped, and requires
// last_run_at to be present even when empty.
TEST(ScheduleJson, FieldNamesInOrder) {
  Schedule s = sched("id1", "r", "t");
  EXPECT_EQ(DumpJson(ToJson(s)),
            R"({"id":"id1","room_id":"r","cron":"*/5 * * * *","message":"提醒",)"
            R"("user_name":"scheduler","enabled":true,"once":false,"created_at":"t",)"
            R"("last_run_at":""})");
}

// Deleting a room's rows removes every kind of row of that room and only
// of that room (a room whose name is a prefix of another's included).
TEST_F(StoreTest, DeleteRoomRowsKeepsOtherRooms) {
  for (const std::string room : {"r", "r2"}) {
    ASSERT_TRUE(st->InsertMessage(msg(room, "hi")));
    ASSERT_TRUE(st->InsertFileVersion(room, "a.md", "old", "w"));
    ASSERT_TRUE(st->InsertTokenUsage(room, "w", 1, 2, 3));
    // The room name goes into the id because schedule ids must differ across rooms.
    ASSERT_TRUE(st->InsertSchedule(sched("s-" + room, room, "2025-01-01T09:00:00+08:00")));
  }
  ASSERT_TRUE(st->DeleteRoomRows("r"));
  EXPECT_TRUE(st->GetMessages("r", 10, 0)->empty());
  EXPECT_TRUE(st->GetFileVersions("r", "a.md")->empty());
  EXPECT_EQ(st->GetRoomTokenStats("r")->TotalTokens, 0);
  EXPECT_TRUE(st->ListSchedules("r")->empty());
  EXPECT_EQ(st->GetMessages("r2", 10, 0)->size(), 1u);
  EXPECT_EQ(st->GetFileVersions("r2", "a.md")->size(), 1u);
  EXPECT_EQ(st->GetRoomTokenStats("r2")->TotalTokens, 3);
  EXPECT_EQ(st->ListSchedules("r2")->size(), 1u);
  // A room without rows is no failure.
  EXPECT_TRUE(st->DeleteRoomRows("none"));
}

// Messages reach the search index in batches after their insert; a search,
// a room's deletion and Close each see them as if they were indexed at once.
TEST_F(StoreTest, SearchIndexBatchesNewMessagesConcurrent) {
  // Four threads add 50 messages each, and the search limit of 200 is just enough to return them
  // all.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(st->InsertMessage(msg("r", "夜跑笔记 " + std::to_string(t))));
    });
  }
  // The joins come first, so every insert has returned before the search must find all 200.
  for (auto& w : writers) w.join();
  // Found at once, before the batch's delay has passed.
  EXPECT_EQ(st->Search("夜跑", "r", 200)->size(), 200u);

  // Rows of a deleted room that still wait for the index leave nothing.
  ASSERT_TRUE(st->InsertMessage(msg("gone", "夜跑之后")));
  ASSERT_TRUE(st->DeleteRoomRows("gone"));
  ASSERT_TRUE(st->InsertMessage(msg("kept", "夜跑之后")));
  // This search is not tied to one room, so an index entry left behind by the deleted room would
  // show up as a second hit.
  auto hits = st->Search("夜跑之后", "", 50);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].RoomID, "kept");

  // Close writes what waits: the index holds every row without a new start.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(st->InsertMessage(msg("r", "最后几条")));
  // Closing must come before the count, as it writes the last ten messages to the index if they
  // still wait.
  ASSERT_TRUE(st->Close());
  SQLite::Database db(dbPath(), SQLite::OPEN_READWRITE);
  // SQLite's full-text tables keep a docsize side table with one row per indexed document, so
  // equal counts mean that no message is left out.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM search_messages_docsize").getInt(),
            db.execAndGet("SELECT count(*) FROM messages").getInt());
}

}  // namespace
}  // namespace orv::store
