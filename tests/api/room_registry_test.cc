// The room registry with a fake room factory: rooms of a scratch directory
// whose master is a scripted model that holds its answer until released.
#include "api/room_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/test_support.h"

namespace orv::api {
namespace {

using test::ScratchDir;
using namespace std::chrono_literals;

// Runs a real registry and store over a scratch directory. Each opened room gets a generation
// number that its model writes into every answer, so a test can tell from stored or delivered text
// which room did the work.
class RoomRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must exist before ReloadAll, which opens room r as generation 1.
    d.Write("agents/boss/AGENT.md", "---\nname: boss\n---\n你是主管");
    d.Write("rooms/r/room.md", "---\nname: r\nmaster: boss\n---\n");
    auto st = store::Store::New((d.path() / "t.db").string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    db = *st;
    registry = std::make_unique<RoomRegistry>(
        RoomRegistry::Dirs{d.path() / "rooms", d.path() / "agents", d.path() / "teams"}, db,
        [this](const std::filesystem::path& dir) { return open(dir); },
        [this](const RoomRegistry::RoomMap& rooms) {
          std::lock_guard lock(mu);
          tables.push_back(rooms.size());
        });
    registry->ReloadAll();
  }
  void TearDown() override {
    // A held answer is let go first, so no request is left waiting. The registry is then reset by
    // hand because mu, changed and events are declared after it and would be destroyed before it,
    // while its rooms' callbacks still use them.
    release();
    registry.reset();
  }

  // The fake factory: the n-th room opened answers "第n代: <message>";
  // a message with "等" holds its answer until release() (or a cancel).
  Result<RoomRegistry::RoomPtr> open(const std::filesystem::path& dir) {
    int generation;
    {
      // The lock ends with this block, since the event callback given to the room takes the same
      // non-recursive mutex. A refused opening returns before the count, so it uses up no
      // generation.
      std::lock_guard lock(mu);
      if (failOpen) return Fail("open refused");
      generation = ++opened;
    }
    auto r = ORV_TRY(room::Room::Open(dir, {d.path() / "agents", d.path() / "skills", nullptr, db,
                                            [this](const room::Event& e) {
                                              std::lock_guard lock(mu);
                                              events.push_back(e);
                                            },
                                            nullptr}));
    // The generation is captured by value: opened moves on when the next room is created, but this
    // room's answers must keep their own number.
    r->parts().master()->SetStreamForTesting(
        [this, generation](const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
                           const std::vector<llm::ToolDefinition>&,
                           const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
          const std::string& last = msgs.back().content;
          llm::StreamResult out;
          // Calls without "请求" in the last message return before started is touched, so started
          // lists requests only. Test messages therefore have to contain that word.
          if (last.find("请求") == std::string::npos) {  // a memory update
            out.content = "SKIP";
            return out;
          }
          const bool hold = last.find("等") != std::string::npos;
          if (hold && onToken) onToken("半句");  // delivered like any event, before mu
          std::unique_lock lock(mu);
          started.push_back(generation);
          changed.notify_all();
          // Cancelling the context does not notify changed, so the wait wakes every 10 ms to look
          // at it. A cancel wins even if release() came as well.
          if (hold) {
            while (!released && !ctx.Cancelled()) changed.wait_for(lock, 10ms);
            if (ctx.Cancelled()) return Fail("context canceled", ErrorCode::kCancelled);
          }
          out.content = "第" + std::to_string(generation) + "代: " + last;
          // onToken leads to the event callback, which locks mu; calling it with the lock held
          // would deadlock this thread.
          lock.unlock();
          if (onToken) onToken(out.content);
          return out;
        });
    return r;
  }

  // The flag stays set, so messages with "等" sent after this are no longer held.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  // Waits until n requests in total, counted from the start of the test, have reached a model. A
  // timeout fails the test but only leaves this helper, not the test body.
  void waitStarted(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started.size() >= n; }));
  }
  // Submits a message and returns a way to wait for its end.
  std::shared_ptr<std::promise<Status>> submit(const std::string& roomID, std::string text) {
    // The callback shares ownership of the promise, as it may run after the caller has dropped its
    // copy. If the room is missing, the promise is never set and finishes() reports false after
    // its 10 seconds.
    auto done = std::make_shared<std::promise<Status>>();
    auto r = registry->Find(roomID);
    EXPECT_TRUE(r);
    if (!r) return done;
    auto st = r->Submit({Context::Background(), "用户", std::move(text),
                         [done](const Status& st) { done->set_value(st); }});
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return done;
  }
  // True means the request ended, not that it succeeded: a cancelled one counts too. Call it once
  // per promise, because a second get_future throws.
  static bool finishes(const std::shared_ptr<std::promise<Status>>& p) {
    return p->get_future().wait_for(10s) == std::future_status::ready;
  }
  std::vector<std::string> stored(const std::string& roomID, const std::string& role) {
    std::vector<std::string> out;
    auto rows = db->GetMessages(roomID, 100, 0);
    EXPECT_TRUE(rows.has_value());
    if (rows)
      for (const auto& m : *rows)
        if (m.Role == role) out.push_back(m.Content);
    return out;
  }
  // Collects streamed fragments only, each prefixed with its room; closing events are left out.
  std::vector<std::string> delivered(const std::string& role) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.Type == room::event::kAgentMessage && e.Role == role && e.Streaming)
        out.push_back(e.RoomID + " " + e.Content);
    return out;
  }

  ScratchDir d;
  std::shared_ptr<store::Store> db;
  std::unique_ptr<RoomRegistry> registry;
  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  bool released = false;
  bool failOpen = false;
  int opened = 0;
  std::vector<int> started;  // the generation of each request's room
  std::vector<room::Event> events;
  std::vector<size_t> tables;
};

TEST_F(RoomRegistryTest, ReplacedDuringARequestFinishesItThereAndRunsTheRestOnTheNewRoom) {
  auto first = submit("r", "请求一 等");
  auto second = submit("r", "请求二");  // waits behind the first in the old room's line
  waitStarted(1);
  // The pointer keeps the replaced room alive for the checks at the end of the test.
  auto old = registry->Find("r");
  registry->ReloadAll();
  auto fresh = registry->Find("r");
  ASSERT_NE(old, fresh);
  auto third = submit("r", "请求三");  // to the new room
  EXPECT_NE(fresh->status().first, "pending") << "the old room's request is the room's status";
  release();
  ASSERT_TRUE(finishes(first));
  ASSERT_TRUE(finishes(second));
  ASSERT_TRUE(finishes(third));
  {
    std::lock_guard lock(mu);
    // Request one stays with generation 1, where it had already begun. Request two was only queued
    // there, so it runs on generation 2, ahead of request three, which was submitted there
    // directly.
    EXPECT_EQ(started, (std::vector<int>{1, 2, 2})) << "the waiting request moved, in order";
  }
  EXPECT_EQ(delivered("master"), (std::vector<std::string>{"r 半句", "r 第1代: 请求一 等",
                                                           "r 第2代: 请求二", "r 第2代: 请求三"}));
  EXPECT_EQ(stored("r", "master"),
            (std::vector<std::string>{"第1代: 请求一 等", "第2代: 请求二", "第2代: 请求三"}));
  EXPECT_EQ(fresh->status().first, "pending");
  // The old room, whose work has ended, is closed at the next change.
  old->waitBackgroundForTesting();
  EXPECT_TRUE(old->finished());
  // A message that still reaches the old room goes on to the new one.
  auto late = std::make_shared<std::promise<Status>>();
  // The answer checked below carries generation 2, although the message was given to generation 1.
  ASSERT_TRUE(old->Submit({Context::Background(), "用户", "请求四",
                           [late](const Status& st) { late->set_value(st); }})
                  .has_value());
  ASSERT_TRUE(finishes(late));
  EXPECT_EQ(stored("r", "master").back(), "第2代: 请求四");
}

TEST_F(RoomRegistryTest, StopAndShutdownReachTheRequestOfTheReplacedRoom) {
  auto first = submit("r", "请求一 等");
  waitStarted(1);
  registry->ReloadAll();
  // Stop is called on the new room while the request runs in the old one. Since release() has not
  // been called, only a cancel that reaches the old room can end it.
  registry->Find("r")->Stop();
  ASSERT_TRUE(finishes(first));
  EXPECT_EQ(registry->Find("r")->status().first, "pending");
  registry->ShutdownAll();
  room::Config cfg;
  cfg.Name = "n";
  EXPECT_FALSE(registry->Create(cfg).has_value()) << "no change after the shutdown";
}

TEST_F(RoomRegistryTest, DeletedDuringARequestStopsItAndStoresNothingMore) {
  auto first = submit("r", "请求一 等");
  waitStarted(1);
  registry->ReloadAll();  // a replaced room goes with the room it was replaced by
  // The request is still held by its model here, so it finishes only because the deletion cancels
  // it.
  ASSERT_TRUE(registry->Delete("r").has_value());
  ASSERT_TRUE(finishes(first));
  EXPECT_EQ(registry->Find("r"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(d.path() / "rooms/r"));
  // Neither the user's message nor the fragment "半句" that was already delivered may remain in the
  // store.
  EXPECT_TRUE(stored("r", "user").empty());
  EXPECT_TRUE(stored("r", "master").empty());
  EXPECT_EQ(registry->Delete("r").error().code(), ErrorCode::kNotFound);
}

TEST_F(RoomRegistryTest, AFailedLoadKeepsTheRoomAndItsRoomFile) {
  auto before = registry->Find("r");
  d.Write("teams/T/team.yaml", "name: T\nagents:\n  - a\n");
  d.Write("agents/T/a/AGENT.md", "---\nname: a\n---\n你是a");
  // Rebind changes room.md before it opens the room again, so the text is read now to compare
  // after the failure.
  const std::string text = *ReadFile(d.path() / "rooms/r/room.md");
  {
    std::lock_guard lock(mu);
    failOpen = true;
  }
  registry->ReloadAll();
  // The same pointer means the running room was kept, not replaced by an equal one.
  EXPECT_EQ(registry->Find("r"), before);
  auto bound = registry->Rebind("r", "T");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "open refused");
  EXPECT_EQ(*ReadFile(d.path() / "rooms/r/room.md"), text) << "room.md is put back";
  EXPECT_EQ(registry->Find("r"), before);
  {
    std::lock_guard lock(mu);
    failOpen = false;
  }
  ASSERT_TRUE(registry->Rebind("r", "T").has_value());
  // The room's master was boss; binding it to team T makes the team's only agent the master.
  EXPECT_EQ(registry->Find("r")->config().Master, "a");
  EXPECT_EQ(registry->Rebind("r", "nope").error().message(), "team not found");
  EXPECT_EQ(registry->Rebind("x", "T").error().message(), "room not found");
}

TEST_F(RoomRegistryTest, NamesAreOwnedWhileAForkIsBuilt) {
  auto claim = registry->ClaimName("f");
  ASSERT_TRUE(claim.has_value());
  room::Config cfg;
  cfg.Name = "f";
  EXPECT_EQ(registry->Create(cfg).error().code(), ErrorCode::kConflict);
  EXPECT_EQ(registry->ClaimName("f").error().code(), ErrorCode::kConflict);
  // A name is taken by a loaded room just as by an open claim.
  EXPECT_EQ(registry->ClaimName("r").error().code(), ErrorCode::kConflict);
  d.Write("rooms/f/room.md", "---\nname: f\nmaster: boss\n---\n");
  registry->ReloadAll();
  EXPECT_EQ(registry->Find("f"), nullptr) << "a room being built is not loaded";
  // Adopt takes the claim over, so the directory now belongs to a normal room and is loaded.
  ASSERT_TRUE(registry->Adopt(std::move(*claim), nullptr).has_value());
  EXPECT_NE(registry->Find("f"), nullptr);
  // A marker left behind would make the next load delete the adopted room, as happens to h below.
  EXPECT_FALSE(std::filesystem::exists(d.path() / "rooms/f" / RoomRegistry::kUnfinishedMarker));

  {
    // The claim is destroyed at the end of this block without being adopted, which removes the
    // directory along with the file written into it.
    auto dropped = registry->ClaimName("g");
    ASSERT_TRUE(dropped.has_value());
    d.Write("rooms/g/room.md", "---\nname: g\n---\n");
  }
  EXPECT_FALSE(std::filesystem::exists(d.path() / "rooms/g")) << "a claim dropped cleans up";
  // What a fork left at a crash is removed at the next load.
  d.Write("rooms/h/room.md", "---\nname: h\n---\n");
  d.Write(std::string("rooms/h/") + RoomRegistry::kUnfinishedMarker, "");
  registry->ReloadAll();
  EXPECT_EQ(registry->Find("h"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(d.path() / "rooms/h"));
}

}  // namespace
}  // namespace orv::api
