/*
 * Drives a room's history, task list, context compression and agent memory against real files in a
 * scratch directory, with a scripted model and a fixed clock so that file names, headings and
 * sizes are predictable. The fixture writes two agents and opens a room on them; a test then
 * installs a scripted reply, runs one memory step through the access struct, and checks the files,
 * the recorded model calls, the events and the captured stderr. Events and model calls land in
 * fixture vectors behind mutexes, because some tests run updates from many threads. Replies have
 * to be installed before the step that calls the model, and threads or background work have to
 * finish before their output is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "room/conversation_budget.h"
#include "room/room.h"
#include "support/test_support.h"

namespace orv::room {

// The memory steps of a room, run where the test is.
struct RoomTestAccess {
  // Task and messages are taken by value and moved on, so each calling thread hands over its own
  // copies.
  static void UpdateMasterMemory(Room& r, const Context& ctx, std::string task,
                                 std::vector<llm::ChatMessage> msgs) {
    r.updateMasterMemory(ctx, std::move(task), std::move(msgs));
  }
  static void UpdateMemberMemory(Room& r, const Context& ctx, std::shared_ptr<agent::Agent> member,
                                 std::string task, std::string result) {
    r.updateMemberMemory(ctx, std::move(member), std::move(task), std::move(result));
  }
  static void CompressAllMemory(Room& r, const Context& ctx) { r.compressAllMemory(ctx); }
};
namespace {

using test::ScratchDir;

// 2025-03-15 09:05:01 local time.
// Computed once: mktime is not safe to call from several threads at once.
std::time_t fixedTime() {
  // A local static is initialized once even when threads race to it, and later calls only read the
  // value.
  static const std::time_t t = [] {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 mean March 2025.
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 15;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 1;
    // -1 lets mktime work out daylight saving itself, so the hour stays 9 in whatever time zone
    // the test runs.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }();
  return t;
}

// n counts copies of s, not bytes: repeat("字", 50) has 50 characters but 150 bytes in UTF-8.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Collects stderr for the lifetime of the object.
class StderrCapture {
 public:
  // gtest allows one stderr capture at a time, so two of these objects must not be capturing
  // together.
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  // Ends the capture as well as returning the text, so it can be called once per object; anything
  // logged later goes to the real stderr.
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  // A failed ASSERT returns from the test before Take. Ending the capture here keeps the next
  // CaptureStderr from aborting because one is still open.
  ~StderrCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Counts matches that do not overlap, since each search resumes behind the last hit. The needle
// must not be empty, or the position would never advance.
size_t countOf(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

class RoomMemoryTest : public ::testing::Test {
 protected:
  // The agents are written first because the room file that LoadRoom writes names them as master
  // and member.
  void SetUp() override {
    for (std::string_view name : {"boss", "writer"}) {
      d.Write("agents/" + std::string(name) + "/AGENT.md",
              "---\nname: " + std::string(name) + "\n---\n你是" + std::string(name));
    }
    room = LoadRoom("r");
  }

  // A room "name" with master boss and member writer, on the fixed clock.
  std::shared_ptr<Room> LoadRoom(const std::string& name) {
    d.Write("rooms/" + name + "/room.md",
            "---\nname: " + name + "\nmaster: boss\nmembers: [writer]\n---\n");
    auto r = Room::Open(d.path() / "rooms" / name, {d.path() / "agents", d.path() / "skills",
                                                    nullptr, nullptr, [this](const Event& e) {
                                                      // Events may be raised from whichever thread is
                                                      // working in the room, hence the lock around the
                                                      // push.
                                                      std::lock_guard lock(eventsMu);
                                                      events.push_back(e);
                                                    }});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return nullptr;
    auto rm = *r;
    // The room and each agent hold separate clocks. All are set to the same instant, so history
    // entries and memory entries agree on the date.
    rm->SetTestingOptions({fixedTime, 0});
    auto agentClock = [] { return std::chrono::system_clock::from_time_t(fixedTime()); };
    rm->parts().master()->SetClockForTesting(agentClock);
    for (const auto& [_, m] : rm->parts().members()) m->SetClockForTesting(agentClock);
    return rm;
  }

  // A scripted model: records every call and answers with reply(msgs).
  agent::Agent::StreamFunc Script(
      std::function<Result<std::string>(const std::vector<llm::ChatMessage>&)> reply) {
    return
        [this, reply = std::move(reply)](const Context&, const std::vector<llm::ChatMessage>& msgs,
                                         const std::vector<llm::ToolDefinition>&,
                                         const llm::TokenCallback&) -> Result<llm::StreamResult> {
          {
            // The lock covers only the recording and is released before reply runs, so slow
            // replies can overlap in the concurrent tests. A call is recorded even when its reply
            // turns out to be an error.
            std::lock_guard lock(callsMu);
            calls.push_back(msgs);
          }
          auto text = reply(msgs);
          // An error from reply becomes the error of the stream, which is how a test simulates a
          // failing model.
          if (!text) return std::unexpected(text.error());
          llm::StreamResult r;
          // The whole text arrives at once in content; the tool list and the token callback are
          // ignored.
          r.content = std::move(*text);
          return r;
        };
  }
  agent::Agent::StreamFunc Answer(std::string text) {
    return Script([text](const auto&) -> Result<std::string> { return text; });
  }

  // The name follows from the fixed clock: one file per agent and month, here March 2025.
  std::filesystem::path MemoryFile(const std::string& agentName) const {
    return d.path() / "agents" / agentName / "memory" / "2025-03.md";
  }

  // Declared before room, so it is destroyed after the fixture has dropped its reference to the
  // room.
  ScratchDir d;
  std::shared_ptr<Room> room;
  std::mutex eventsMu;  // guards events
  std::vector<Event> events;
  std::mutex callsMu;  // guards calls
  std::vector<std::vector<llm::ChatMessage>> calls;
};

// --- History -------------------------------------------------------------

TEST_F(RoomMemoryTest, HistoryEntriesAppendToTheDayFile) {
  room->parts().AppendHistory("user", "用户", "hi");
  room->parts().AppendHistory("master", "boss", "第一行\n第二行");
  auto text = ReadFile(d.path() / "rooms/r/history/2025-03-15.md");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // An entry starts with an empty line and ends with one newline, so neighbours are separated by a
  // single blank line. Line breaks inside the content are kept.
  EXPECT_EQ(*text,
            "\n**[09:05:01] 用户** (user)\n\nhi\n"
            "\n**[09:05:01] boss** (master)\n\n第一行\n第二行\n");
}

// Eight threads append 20 entries each to one file. The test proves that no entry is split or
// lost, while leaving the order among threads open.
TEST_F(RoomMemoryTest, HistoryEntriesStayWholeConcurrent) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20;
  auto body = [](int t, int i) {
    // Each thread repeats its own letter, so mixed text shows up, and 20000 bytes make an append
    // long enough for interleaving to be noticed. The body holds no newline; the parsing below
    // relies on that.
    return Sprintf("t%d-i%d ", t, i) + repeat(std::string(1, static_cast<char>('a' + t)), 20000);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; the captures by reference stay valid until the
    // join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        room->parts().AppendHistory("member", "writer", body(t, i));
    });
  }
  for (auto& th : threads) th.join();

  auto text = ReadFile(d.path() / "rooms/r/history/2025-03-15.md");
  ASSERT_TRUE(text.has_value());
  // Cut the file back into entries: every one must be one whole entry.
  std::multiset<std::string> want, got;
  // Multisets ignore order but still count duplicates, so an entry written twice fails as surely
  // as a missing one.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      want.insert("\n**[09:05:01] writer** (member)\n\n" + body(t, i) + "\n");
  std::string_view rest = *text;
  const std::string_view head = "\n**[09:05:01] writer** (member)\n\n";
  while (!rest.empty()) {
    ASSERT_TRUE(rest.starts_with(head)) << "entry boundary broken";
    // The header contains newlines of its own, so the search starts behind it; the first newline
    // found there closes the entry.
    size_t end = rest.find('\n', head.size());
    ASSERT_NE(end, std::string_view::npos);
    got.insert(std::string(rest.substr(0, end + 1)));
    rest.remove_prefix(end + 1);
  }
  EXPECT_EQ(got, want);
}

// --- Conversation compression ---------------------------------------------

TEST(CompressMessagesTest, EstimateCountsCharacters) {
  EXPECT_EQ(estimateTokens({}), 0);
  // Two characters in each content give 4. The roles are not counted, nor are the UTF-8 bytes,
  // which would make 8.
  EXPECT_EQ(estimateTokens({llm::NewMsg("system", "你好"), llm::NewMsg("user", "ab")}), 4);
}

// The table covers the limits of compression at 120000. Three messages come back untouched
// although they total 600000, and a conversation of exactly 120000 still counts as within the
// limit. Beyond it, the system message stays, a notice replaces the older messages, and the
// longest suffix that fits the budget follows.
TEST(CompressMessagesTest, Cases) {
  auto m = [](std::string role, size_t chars, std::string_view unit = "x") {
    return llm::NewMsg(std::move(role), repeat(unit, chars));
  };
  auto notice = [](int dropped) {
    return Sprintf(
        "[系统提示] 之前有 %d 条对话消息因上下文长度限制已被压缩。请基于当前可见的消息继续工作。",
        dropped);
  };
  struct Case {
    const char* name;
    std::vector<llm::ChatMessage> in;
    // Only the first element is read: how many messages survive at the end of the conversation.
    std::vector<size_t> keptFromEnd;  // empty with unchanged: the input comes back
    bool unchanged;
    int dropped;
  } cases[] = {
      {"three messages are never compressed",
       {m("system", 200000), m("user", 200000), m("assistant", 200000)},
       {},
       true,
       0},
      {"within the limit",
       {m("system", 10000), m("user", 50000), m("assistant", 50000), m("user", 10000)},
       {},
       true,
       0},
      // Budget 120000 - 10000 - 2000 = 108000: 8000 + 50000 + 50000 fits exactly.
      {"suffix up to the budget",
       {m("system", 10000), m("user", 50000), m("assistant", 50000), m("user", 50000),
        m("assistant", 8000)},
       {3},
       false,
       1},
      // Characters, not bytes: 36000 three-byte characters count 36000.
      {"characters count, not bytes",
       {m("system", 10000), m("user", 80000), m("assistant", 36000, "字"), m("user", 36000, "字"),
        m("assistant", 36000, "字")},
       {3},
       false,
       1},
      // The newest message is kept, cut to the budget; only the older ones go.
      {"newest message larger than the budget",
       {m("system", 10000), m("user", 5000), m("assistant", 5000),
        llm::NewMsg("user", "问题开头" + repeat("x", 125000) + "问题结尾")},
       {1},
       false,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture cap;
    auto out = compressMessages(c.in, 120000);
    std::string log = cap.Take();
    if (c.unchanged) {
      ASSERT_EQ(out.size(), c.in.size());
      for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].content, c.in[i].content);
      continue;
    }
    size_t kept = c.keptFromEnd[0];
    // The two extra messages are the system message and the notice. In the suffix case five go in,
    // one is dropped and three are kept, so five come out again.
    ASSERT_EQ(out.size(), kept + 2);
    EXPECT_EQ(out[0].role, "system");
    EXPECT_EQ(out[0].content, c.in[0].content);
    EXPECT_EQ(out[1].role, "user");
    EXPECT_EQ(out[1].content, notice(c.dropped));
    for (size_t i = 0; i < kept; ++i) {
      // Maps kept message i to its place in the input: with 5 messages and 3 kept, i = 0 is input
      // index 2.
      const auto& want = c.in[c.in.size() - kept + i];
      EXPECT_EQ(out[2 + i].role, want.role);
      // 108000 is the budget worked out in the table. Only the oversized newest message exceeds it
      // and goes on to the checks for a cut text.
      if (CountChars(want.content) <= 108000) {
        EXPECT_EQ(out[2 + i].content, want.content);
        continue;
      }
      // Cut to the budget: head and tail kept, the note between them.
      const std::string& got = out[2 + i].content;
      EXPECT_LE(CountChars(got), 108000u);
      // The lower bound catches cutting too much: the result must use nearly all of the budget.
      EXPECT_GT(CountChars(got), 107000u);
      EXPECT_TRUE(got.starts_with("问题开头xxx")) << got.substr(0, 40);
      EXPECT_TRUE(got.ends_with("xxx问题结尾")) << got.substr(got.size() - 40);
      // Nothing else is lost: kept characters + the number the note shows = all.
      size_t at = got.find("\n\n[系统提示] 这条消息超出上下文长度限制，中间 ");
      ASSERT_NE(at, std::string::npos);
      // stoul stops at the first non-digit, so it reads just the count from the note. The note is
      // then rebuilt from that count and compared as a whole.
      size_t left = std::stoul(got.substr(
          at + std::string_view("\n\n[系统提示] 这条消息超出上下文长度限制，中间 ").size()));
      std::string note =
          Sprintf("\n\n[系统提示] 这条消息超出上下文长度限制，中间 %zu 个字符已省略。\n\n", left);
      EXPECT_EQ(got.substr(at, note.size()), note);
      // The original has 4 + 125000 + 4 = 125008 characters. What remains without the note, plus
      // the count the note reports, must give that number again.
      EXPECT_EQ(CountChars(got) - CountChars(note) + left, CountChars(want.content));
    }
    // The first log line carries the estimate of the input, 168000 in the suffix case; the second
    // carries the estimate of the output, notice included.
    EXPECT_NE(log.find(Sprintf("[context] 当前 %lld tokens (估算), 超过 120000 限制, 压缩历史",
                               static_cast<long long>(estimateTokens(c.in)))),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(Sprintf("[context] 压缩完成: 保留 %zu 条, 丢弃 %d 条, 估算 %lld tokens",
                               kept, c.dropped, static_cast<long long>(estimateTokens(out)))),
              std::string::npos)
        << log;
  }
}

// --- Task list --------------------------------------------------------------

TEST_F(RoomMemoryTest, TasksMirrorTheAssistantAssignments) {
  // Only the assistant's mention becomes a task; the same @writer in a user message is ignored.
  room->parts().updateTasks({llm::NewMsg("system", "s"),
                             llm::NewMsg("user", "@writer 用户写的不算"),
                             llm::NewMsg("assistant", "@writer 写第一章")});
  auto text = ReadFile(d.path() / "rooms/r/tasks.md");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "# Tasks\n\n- [ ] [writer] 写第一章\n");
  std::lock_guard lock(eventsMu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "tasks_update");
  EXPECT_EQ(events[0].RoomID, "r");
  // The event carries the full text of the file, so a listener need not read it.
  EXPECT_EQ(events[0].Content, *text);
}

TEST_F(RoomMemoryTest, TasksWithoutAssignmentsReplaceTheList) {
  // A stale list is put in place first: with no assignments the file is reduced to its heading,
  // not left alone, and an event is still sent.
  d.Write("rooms/r/tasks.md", "# Tasks\n\n- [ ] [old] 旧任务\n");
  room->parts().updateTasks({llm::NewMsg("system", "s"), llm::NewMsg("assistant", "没有分配")});
  EXPECT_EQ(ReadFile(d.path() / "rooms/r/tasks.md").value_or(""), "# Tasks\n\n");
  std::lock_guard lock(eventsMu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Content, "# Tasks\n\n");
}

// --- Master memory ------------------------------------------------------------

TEST_F(RoomMemoryTest, MasterSkipsShortTasksWithoutAModelCall) {
  // The reply is a usable lesson, so if the model were called after all, a memory file would
  // appear.
  room->parts().master()->SetStreamForTesting(Answer("经验"));
  // The second task is short only in its text; the surrounding white space does not make it long
  // enough. The log quotes it untrimmed.
  for (std::string task : {"你好", "  短短的任务 \n "}) {
    StderrCapture cap;
    RoomTestAccess::UpdateMasterMemory(*room, Context(), task, {llm::NewMsg("system", "s")});
    EXPECT_NE(cap.Take().find("[memory] 跳过短任务记忆: " + Quote(task)), std::string::npos);
  }
  EXPECT_EQ(Quote("你好"), "\"你好\"");
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(Exists(MemoryFile("boss")));
}

// Three kinds of reply must leave no file behind. Only an explicit SKIP, with white space around
// it allowed, is logged as the model's decision.
TEST_F(RoomMemoryTest, MasterWritesNothingWithoutALesson) {
  const std::string task = "请帮我写一份十个字以上的计划书";
  struct Case {
    const char* name;
    Result<std::string> reply;
    bool logsSkip;
  } cases[] = {
      {"SKIP with white space", std::string(" \n SKIP \t\n"), true},
      {"empty reply", std::string(""), false},
      {"model error", Fail("boom"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadRoom("r");
    r->parts().master()->SetStreamForTesting(
        Script([&](const auto&) -> Result<std::string> { return c.reply; }));
    StderrCapture cap;
    RoomTestAccess::UpdateMasterMemory(*r, Context(), task, {llm::NewMsg("system", "s")});
    std::string log = cap.Take();
    // Compares two booleans, so the line must be absent for the empty reply and the error, not
    // just present for SKIP.
    EXPECT_EQ(log.find("[memory] LLM 判断跳过记忆: " + Quote(task)) != std::string::npos,
              c.logsSkip)
        << log;
    EXPECT_FALSE(Exists(MemoryFile("boss")));
  }
}

TEST_F(RoomMemoryTest, MasterAppendsAnEntryForTheMonth) {
  room->parts().master()->SetStreamForTesting(Answer("- 经验一\n- 经验二  "));
  d.Write("agents/boss/memory/2025-03.md", "旧内容\n");
  // 60 characters with a quote, so the title is cut and the prompt escapes it.
  std::string task = "写\"" + repeat("章", 58) + "吧";
  std::vector<llm::ChatMessage> convo = {llm::NewMsg("system", "系统"), llm::NewMsg("user", task),
                                         llm::NewMsg("assistant", "好的")};
  RoomTestAccess::UpdateMasterMemory(*room, Context(), task, convo);

  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0];
  ASSERT_EQ(sent.size(), 4u);
  // The master's call repeats the conversation unchanged and adds the prompt as a fourth message.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].content, convo[i].content);
  EXPECT_EQ(sent[3].role, "user");
  EXPECT_EQ(sent[3].content,
            "基于这个任务: \"写\\\"" + repeat("章", 58) +
                "吧\"\n总结核心经验（最多3条 bullet points）。\n"
                "如果这个任务没有值得记忆的经验（如简单问候、闲聊），只输出 SKIP。");

  // The prompt above carries the whole task, while the heading gets its first 50 characters: 写,
  // the quote and 48 times 章.
  std::string title(TruncateChars(task, 50));
  EXPECT_EQ(CountChars(title), 50u);
  // The old content stays in front. The title has its quote unescaped, and the reply is stored
  // with its trailing spaces, followed by one newline.
  EXPECT_EQ(ReadFile(MemoryFile("boss")).value_or(""),
            "旧内容\n\n## 2025-03-15 \xE2\x80\x94 " + title + "\n\n- 经验一\n- 经验二  \n");
}

// Exactly 50 characters is the longest title left uncut. The entry starts with an empty line even
// when the file is new.
TEST_F(RoomMemoryTest, MasterTitleOfFiftyCharactersIsWhole) {
  room->parts().master()->SetStreamForTesting(Answer("经验"));
  std::string task = repeat("字", 50);
  RoomTestAccess::UpdateMasterMemory(*room, Context(), task, {});
  EXPECT_EQ(ReadFile(MemoryFile("boss")).value_or(""), "\n## 2025-03-15 — " + task + "\n\n经验\n");
}

// The master's month file beyond 20480 bytes starts one condensing per update.
TEST_F(RoomMemoryTest, MasterCondensesPastTwentyKilobytes) {
  const std::string task = "请整理这一周的全部工作记录";
  const std::string reply = "- 经验";
  // Must match byte for byte what the update appends, because the starting size of the month file
  // is computed from its length.
  const std::string entry = "\n## 2025-03-15 — " + task + "\n\n" + reply + "\n";
  struct Case {
    // Size in bytes after the update has appended its entry: 20480 is still allowed, 20481 is the
    // first to trigger condensing.
    size_t finalSize;
    int condensings;
  } cases[] = {{20480, 0}, {20481, 1}, {30000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finalSize);
    // Every case needs its own directory, since an entry or archive left by the previous one would
    // change the sizes and results.
    ScratchDir fresh;
    fresh.Write("agents/boss/AGENT.md", "---\nname: boss\n---\n你是boss");
    fresh.Write("rooms/r/room.md", "---\nname: r\nmaster: boss\n---\n");
    // A finished month gives the condensing something to work on; with just one such file, one run
    // makes one model call.
    fresh.Write("agents/boss/memory/2025-02.md", "二月的经验");
    // Fills the file so that the appended entry brings it to exactly finalSize.
    fresh.Write("agents/boss/memory/2025-03.md", std::string(c.finalSize - entry.size(), 'x'));
    auto r =
        Room::Open(fresh.path() / "rooms/r", {fresh.path() / "agents", fresh.path() / "skills"});
    ASSERT_TRUE(r.has_value());
    auto rm = *r;
    rm->SetTestingOptions({fixedTime, 0});
    rm->parts().master()->SetClockForTesting(
        [] { return std::chrono::system_clock::from_time_t(fixedTime()); });
    // Atomic because the condensing runs in the background, not necessarily on the test's thread.
    std::atomic<int> condensings{0};
    rm->parts().master()->SetStreamForTesting(Script([&](const auto& msgs) -> Result<std::string> {
      // One script serves both requests and tells them apart by the system message. The update is
      // given an empty conversation, so its first message cannot be this one.
      if (msgs[0].content == "你是一个记忆压缩助手。将详细记录压缩为核心经验。") {
        ++condensings;
        return std::string("- 二月摘要");
      }
      return reply;
    }));

    StderrCapture cap;
    RoomTestAccess::UpdateMasterMemory(*rm, Context(), task, {});
    // Condensing may still be running when the update returns. Without the wait the log, the
    // counter and the archive would be read too early, and the script's references could outlive
    // this iteration.
    rm->waitBackgroundForTesting();
    std::string log = cap.Take();

    auto month = fresh.path() / "agents/boss/memory/2025-03.md";
    // The current month keeps its full size even when its growth started the condensing.
    EXPECT_EQ(ReadFile(month).value_or("").size(), c.finalSize);
    EXPECT_EQ(condensings.load(), c.condensings);
    EXPECT_EQ(countOf(log, "[memory] 当月文件 2025-03.md 超过 20KB，触发压缩"),
              static_cast<size_t>(c.condensings))
        << log;
    EXPECT_EQ(Exists(fresh.path() / "agents/boss/memory/archive/2025-02.md"), c.condensings > 0);
    EXPECT_TRUE(Exists(month)) << "the current month is never condensed";
  }
}

// --- Member memory --------------------------------------------------------

TEST_F(RoomMemoryTest, MemberPromptAndEntry) {
  auto writer = room->parts().members().at("writer");
  writer->SetStreamForTesting(Answer("- 先列提纲"));
  std::string task = "写第一章\n要求：\"悬疑\"风格";
  // Longer than the 500 characters of the result that the prompt takes over.
  std::string result = repeat("文", 600);

  StderrCapture cap;
  RoomTestAccess::UpdateMemberMemory(*room, Context(), writer, task, result);
  EXPECT_NE(cap.Take().find("[memory] 成员 writer 记忆已更新"), std::string::npos);

  ASSERT_EQ(calls.size(), 1u);
  // Unlike the master, a member is asked in a fresh two-message conversation, with task and result
  // inside the prompt.
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0].role, "system");
  EXPECT_EQ(calls[0][0].content, "你是一个团队成员，总结工作经验。");
  EXPECT_EQ(calls[0][1].role, "user");
  EXPECT_EQ(calls[0][1].content,
            "基于这个任务和结果:\n任务: \"写第一章\\n要求：\\\"悬疑\\\"风格\"\n结果: " +
                repeat("文", 500) + "\n\n总结1-2条关键经验。如果没有值得记忆的，只输出 SKIP。");
  // The entry holds the task as given, with its real newline and quotes, where the prompt has them
  // escaped.
  EXPECT_EQ(ReadFile(MemoryFile("writer")).value_or(""),
            "\n## 2025-03-15 — " + task + "\n\n- 先列提纲\n");
  EXPECT_FALSE(Exists(MemoryFile("boss")));
}

// Covers both ways to skip: a short task never reaches the model, and a long one is dropped on its
// SKIP. Neither logs a memory line, unlike the master.
TEST_F(RoomMemoryTest, MemberSkipsSilently) {
  auto writer = room->parts().members().at("writer");
  writer->SetStreamForTesting(Answer("  SKIP\n"));
  StderrCapture cap;
  RoomTestAccess::UpdateMemberMemory(*room, Context(), writer, "短任务", "结果");
  EXPECT_TRUE(calls.empty());
  RoomTestAccess::UpdateMemberMemory(*room, Context(), writer, "一个足够长的成员任务描述", "结果");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(cap.Take().find("[memory]"), std::string::npos);
  EXPECT_FALSE(Exists(MemoryFile("writer")));
}

// Overlapping updates of one agent, from one room and from a second room
// loaded from the same agent directories, all keep their entries.
TEST_F(RoomMemoryTest, OverlappingUpdatesAllLandConcurrent) {
  // Both rooms write the same two memory files, so a lock held per room would not keep these
  // updates apart.
  auto other = LoadRoom("r2");
  ASSERT_NE(other, nullptr);
  auto slowEcho = [](const auto& msgs) -> Result<std::string> {
    // The pause keeps several updates in progress at the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The task's number is the last "#<n>" in the prompt.
    const std::string& p = msgs.back().content;
    // Cuts the tag out of the quoted task: for update 7 the text from the last 任务# up to the
    // closing quote is 任务#07, and the reply becomes 经验任务#07. This ties each lesson to its own
    // heading.
    size_t at = p.rfind("任务#");
    return "经验" + p.substr(at, p.find('"', at) - at);
  };
  for (auto* r : {room.get(), other.get()}) {
    r->parts().master()->SetStreamForTesting(Script(slowEcho));
    r->parts().members().at("writer")->SetStreamForTesting(Script(slowEcho));
  }

  constexpr int kUpdates = 16;
  std::vector<std::thread> threads;
  // Capturing starts before the first thread and ends after the last join, so no thread logs while
  // stderr is being switched.
  StderrCapture cap;
  for (int i = 0; i < kUpdates; ++i) {
    // Even updates go through the first room and odd ones through the second, giving 16 master and
    // 16 member updates in 32 threads.
    Room* r = i % 2 ? other.get() : room.get();
    std::string task = Sprintf("一个足够长的任务描述 任务#%02d", i);
    // r and task are copied because both go out of scope before the thread is joined.
    threads.emplace_back(
        [r, task] { RoomTestAccess::UpdateMasterMemory(*r, Context(), task, {}); });
    threads.emplace_back([r, task] {
      RoomTestAccess::UpdateMemberMemory(*r, Context(), r->parts().members().at("writer"), task,
                                         "结果");
    });
  }
  for (auto& th : threads) th.join();
  (void)cap.Take();

  for (std::string agentName : {"boss", "writer"}) {
    SCOPED_TRACE(agentName);
    std::string text = ReadFile(MemoryFile(agentName)).value_or("");
    for (int i = 0; i < kUpdates; ++i) {
      std::string tag = Sprintf("任务#%02d", i);
      // Zero matches mean a lost update and two mean a repeated one. Matching heading and lesson
      // in one string also rules out entries mixed with each other.
      EXPECT_EQ(
          countOf(text, "\n## 2025-03-15 — 一个足够长的任务描述 " + tag + "\n\n经验" + tag + "\n"),
          1u)
          << tag;
    }
  }
}

TEST(MemoryLockTest, OneLockPerDirectory) {
  ScratchDir d;
  auto a = d.path() / "agents" / "boss";
  // Addresses are compared, since what matters is getting the same lock object. Different
  // spellings of a directory must agree, including a detour through x, which is never created
  // here.
  EXPECT_EQ(&agent::MemoryLockFor(a), &agent::MemoryLockFor(d.path() / "agents/./x/../boss"));
  EXPECT_EQ(&agent::MemoryLockFor(a), &agent::MemoryLockFor(a / ""));
  // Different agents get different locks, so they do not wait for each other.
  EXPECT_NE(&agent::MemoryLockFor(a), &agent::MemoryLockFor(d.path() / "agents" / "writer"));
}

// --- Condensing on request -----------------------------------------------------

TEST_F(RoomMemoryTest, CompressAllMemoryLogsFailuresAndTheEnd) {
  // Neither agent has a memory folder: both runs fail with the listing error.
  auto masterErr = room->parts().master()->CompressMemory(Context());
  // These direct calls supply the exact error texts that the log lines below must contain.
  ASSERT_FALSE(masterErr.has_value());
  auto memberErr = room->parts().members().at("writer")->CompressMemory(Context());
  ASSERT_FALSE(memberErr.has_value());
  {
    StderrCapture cap;
    // The master's failure does not keep the member from being tried, and the closing line appears
    // although both failed.
    RoomTestAccess::CompressAllMemory(*room, Context());
    std::string log = cap.Take();
    EXPECT_NE(log.find("[memory] master 压缩失败: " + masterErr.error().message() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[memory] 成员 writer 压缩失败: " + memberErr.error().message() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[memory] 全部 agent 记忆压缩完成\n"), std::string::npos) << log;
  }

  // With memory folders: finished months are condensed, only the end is logged.
  d.Write("agents/boss/memory/2025-01.md", "一月");
  // With the clock in March, January and February are both finished months.
  d.Write("agents/writer/memory/2025-02.md", "二月");
  room->parts().master()->SetStreamForTesting(Answer("- 主摘要"));
  room->parts().members().at("writer")->SetStreamForTesting(Answer("- 成员摘要"));
  StderrCapture cap;
  RoomTestAccess::CompressAllMemory(*room, Context());
  std::string log = cap.Take();
  EXPECT_EQ(log.find("压缩失败"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "[memory] 全部 agent 记忆压缩完成"), 1u);
  EXPECT_TRUE(Exists(d.path() / "agents/boss/memory/archive/2025-01.md"));
  EXPECT_TRUE(Exists(d.path() / "agents/writer/memory/archive/2025-02.md"));
  // The member's summary ends up in core.md, while the condensed month is found under archive.
  EXPECT_NE(ReadFile(d.path() / "agents/writer/memory/core.md").value_or("").find("- 成员摘要"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::room
