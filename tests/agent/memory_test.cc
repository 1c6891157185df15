/*
 * Checks an agent's memory folder: how core.md and the current month's file are joined and capped,
 * how a month is saved, and how finished months are condensed. Condensing sends each finished
 * month to the model, appends the answer to core.md and moves the month's file to archive. The
 * fixture fixes the date and answers in place of the model, so tests choose the answers and count
 * the calls. The last two tests run condensing from several threads, through one Agent and through
 * two that share a directory, and use that count to show that no month is handled twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/fs.h"
#include "support/test_support.h"

namespace orv::agent {
namespace {

namespace fs = std::filesystem;

// Both texts are compared with what CompressMemory sends, character for character, so a change of
// wording there has to be made here too.
constexpr std::string_view kSystem = "你是一个记忆压缩助手。将详细记录压缩为核心经验。";
constexpr std::string_view kUserPrefix =
    "将以下记忆压缩为 3-5 条最核心的经验教训，每条一行 bullet point，只保留最有价值的内容：\n\n";

// Takes the month as 1 to 12, while std::tm counts from 0. Noon keeps the date well away from
// midnight, and -1 leaves daylight saving to mktime.
std::chrono::system_clock::time_point localTime(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Counts units rather than bytes, which lets the cap tests use three-byte characters.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// A file that cannot be read gives "<missing>", so a comparison can tell it from an empty file and
// shows the reason when it fails.
std::string read(const fs::path& p) { return ReadFile(p).value_or("<missing>"); }

// An agent on 2025-03-15 whose model answers from `reply` and records each
// call's messages.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("agent/AGENT.md", "---\nname: a\n---\n");
    auto a = Agent::Load(dir_.path() / "agent");
    ASSERT_TRUE(a) << a.error().message();
    agent_ = *a;
    // With this date 2025-03 is the current month, and 2025-02 and earlier ones are finished.
    agent_->SetClockForTesting([now = localTime(2025, 3, 15)] { return now; });
    agent_->SetStreamForTesting(
        [this](const Context&, const std::vector<llm::ChatMessage>& msgs,
               const std::vector<llm::ToolDefinition>& tools,
               const llm::TokenCallback& on_token) -> Result<llm::StreamResult> {
          std::string input;
          {
            // The lock covers the records only. Sleeping or answering under it would make the fake
            // run calls one at a time by itself, and the concurrency tests would prove less.
            std::lock_guard<std::mutex> lock(mu_);
            calls_.push_back(msgs);
            tools_seen_ += tools.size();
            if (on_token) ++callbacks_;
            input = msgs.back().content;
          }
          if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
          return reply_(input);
        });
  }
  // Without a name this is the memory folder itself, as joining an empty path only adds a trailing
  // separator.
  fs::path mem(std::string_view name = "") const {
    return dir_.path() / "agent/memory" / std::string(name);
  }

  test::ScratchDir dir_;
  std::shared_ptr<Agent> agent_;
  // Tests replace this before they start condensing, since it is read without the lock. The
  // default answer names the byte length of the whole user message, prefix included.
  std::function<Result<llm::StreamResult>(const std::string&)> reply_ =
      [](const std::string& input) -> Result<llm::StreamResult> {
    llm::StreamResult r;
    r.content = "- 摘要 " + std::to_string(input.size());
    return r;
  };
  // Set by the concurrency tests to stretch each call, so that runs have time to overlap if
  // nothing stops them.
  std::chrono::milliseconds delay_{0};
  std::mutex mu_;  // guards calls_, tools_seen_ and callbacks_
  // Tests read this without the lock, which requires that every thread using the agent has been
  // joined.
  std::vector<std::vector<llm::ChatMessage>> calls_;
  size_t tools_seen_ = 0;
  int callbacks_ = 0;
};

// The two dates pin the zero padding of the month and the last month of the year, where an error
// in the 0-based month would show.
TEST(MonthFileNameTest, LocalMonth) {
  EXPECT_EQ(MonthFileName(localTime(2025, 3, 15)), "2025-03.md");
  EXPECT_EQ(MonthFileName(localTime(2024, 12, 31)), "2024-12.md");
}

TEST_F(MemoryTest, MemoryBlock) {
  struct Case {
    const char* label;
    std::string core;   // "-" for no file
    std::string month;  // 2025-03.md; "-" for no file
    std::string want;
  } cases[] = {
      {"only core", "C", "-", "C\n"},
      {"only month", "-", "M", "M\n"},
      {"both, core first", "C", "M", "C\nM\n"},
      {"empty files keep their line feeds", "", "", "\n\n"},
      {"neither", "-", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(mem());
    ASSERT_TRUE(MakeDirs(mem()));
    // Present in every row and expected in none: months before the current one do not appear in
    // the memory text.
    dir_.Write("agent/memory/2025-02.md", "old month");
    if (c.core != "-") dir_.Write("agent/memory/core.md", c.core);
    if (c.month != "-") dir_.Write("agent/memory/2025-03.md", c.month);
    EXPECT_EQ(agent_->Memory(), c.want);
  }
  // A missing folder reads as empty memory, not as an error.
  fs::remove_all(mem());
  EXPECT_EQ(agent_->Memory(), "");
}

TEST_F(MemoryTest, MemoryCapCountsCharacters) {
  // 3999 characters plus the line feed is exactly 4000.
  dir_.Write("agent/memory/core.md", repeat("记", 3999));
  EXPECT_EQ(agent_->Memory(), repeat("记", 3999) + "\n");

  // 4000 characters and the line feed make 4001, so the file's own line feed is what gets cut; the
  // one before the note belongs to the note.
  dir_.Write("agent/memory/core.md", repeat("记", 4000));
  EXPECT_EQ(agent_->Memory(), repeat("记", 4000) + "\n...(记忆已截断)");

  // The core comes first, so the month's lines are cut first.
  dir_.Write("agent/memory/core.md", repeat("c", 3000));
  dir_.Write("agent/memory/2025-03.md", repeat("m", 2000));
  // 3000 characters, a line feed and 999 of the month make 4000; the remaining 1001 are dropped.
  EXPECT_EQ(agent_->Memory(), repeat("c", 3000) + "\n" + repeat("m", 999) + "\n...(记忆已截断)");
}

TEST_F(MemoryTest, SaveMemoryCreatesAndReplaces) {
  ASSERT_TRUE(agent_->SaveMemory("2025-03.md", "first"));
  EXPECT_EQ(read(mem("2025-03.md")), "first");
  // The mask with perms::all leaves only the nine read, write and execute bits to compare.
  EXPECT_EQ(fs::status(mem()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(mem("2025-03.md")).permissions() & fs::perms::all, fs::perms(0644));
  ASSERT_TRUE(agent_->SaveMemory("2025-03.md", "second"));
  EXPECT_EQ(read(mem("2025-03.md")), "second");
  EXPECT_EQ(agent_->Memory(), "second\n");

  // Only a plain file name is accepted. The check after the loop shows that "../AGENT.md" did not
  // reach the agent's own definition.
  for (const char* bad : {"", ".", "..", "../AGENT.md", "a/b.md"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(agent_->SaveMemory(bad, "x"));
  }
  EXPECT_EQ(read(dir_.path() / "agent/AGENT.md"), "---\nname: a\n---\n");
}

TEST_F(MemoryTest, CompressWithoutFolderFails) {
  auto st = agent_->CompressMemory(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kNotFound));
  // The failed run must not leave an empty memory folder behind.
  EXPECT_FALSE(Exists(mem()));
}

TEST_F(MemoryTest, CompressWithNothingFinishedTouchesNothing) {
  // None of these is a finished month: core.md and notes.md have the wrong shape, 2025-03.md is
  // still current, "2025-1.md" has nine characters where "2025-01.md" has ten, "2025_01.md" lacks
  // the dash, and the last has another extension.
  dir_.Write("agent/memory/core.md", "C");
  dir_.Write("agent/memory/2025-03.md", "now");
  dir_.Write("agent/memory/notes.md", "n");
  dir_.Write("agent/memory/2025-1.md", "nine characters");
  dir_.Write("agent/memory/2025_01.md", "no dash");
  dir_.Write("agent/memory/2025-01.txt", "not markdown");
  ASSERT_TRUE(agent_->CompressMemory(Context()));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(Exists(mem("archive")));
  EXPECT_EQ(read(mem("core.md")), "C");
}

TEST_F(MemoryTest, CompressCondensesFinishedMonthsInOrder) {
  const std::string core = "# 核心经验\n\n## 2024-11 经验摘要\n\n- old\n";
  dir_.Write("agent/memory/core.md", core);
  // February is written before January, so the order of the calls below can come only from the
  // names. "abcd-ef.md" sorts after the digits and is handled last.
  dir_.Write("agent/memory/2025-02.md", "feb lessons");
  dir_.Write("agent/memory/2025-01.md", "jan lessons");
  dir_.Write("agent/memory/2025-03.md", "march");
  dir_.Write("agent/memory/notes.md", "notes");
  dir_.Write("agent/memory/abcd-ef.md", "shape only");  // digits are not checked
  // An older file of the same name in archive must be replaced, which the check for "jan lessons"
  // there confirms.
  dir_.Write("agent/memory/archive/2025-01.md", "stale copy");
  reply_ = [](const std::string& input) -> Result<llm::StreamResult> {
    llm::StreamResult r;
    // The answer depends on how the message ends, so a summary filed under the wrong month would
    // be noticed.
    r.content = input.ends_with("jan lessons") ? "- J1\n- J2" : "- F";
    return r;
  };

  ASSERT_TRUE(agent_->CompressMemory(Context()));
  ASSERT_EQ(calls_.size(), 3u);
  for (const auto& msgs : calls_) {
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].role, "system");
    EXPECT_EQ(msgs[0].content, kSystem);
    EXPECT_EQ(msgs[1].role, "user");
  }
  EXPECT_EQ(calls_[0][1].content, std::string(kUserPrefix) + "jan lessons");
  EXPECT_EQ(calls_[1][1].content, std::string(kUserPrefix) + "feb lessons");
  EXPECT_EQ(calls_[2][1].content, std::string(kUserPrefix) + "shape only");
  EXPECT_EQ(tools_seen_, 0u);
  EXPECT_EQ(callbacks_, 0);

  // Each section is a line feed, a heading with the file name less ".md", a blank line, the answer
  // and a line feed. The old text of core.md stays in front unchanged.
  EXPECT_EQ(read(mem("core.md")), core +
                                      "\n## 2025-01 经验摘要\n\n- J1\n- J2\n"
                                      "\n## 2025-02 经验摘要\n\n- F\n"
                                      "\n## abcd-ef 经验摘要\n\n- F\n");
  EXPECT_EQ(read(mem("archive/2025-01.md")), "jan lessons");
  EXPECT_EQ(read(mem("archive/2025-02.md")), "feb lessons");
  EXPECT_FALSE(Exists(mem("2025-01.md")));
  EXPECT_FALSE(Exists(mem("2025-02.md")));
  EXPECT_EQ(read(mem("2025-03.md")), "march");
  EXPECT_EQ(read(mem("notes.md")), "notes");

  // A second run finds nothing left to do.
  ASSERT_TRUE(agent_->CompressMemory(Context()));
  // The count stays at 3 because condensed months have left the folder; the move is what keeps a
  // later run from repeating them.
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(MemoryTest, FirstCondensingCreatesCore) {
  dir_.Write("agent/memory/2025-01.md", "jan");
  reply_ = [](const std::string&) -> Result<llm::StreamResult> {
    llm::StreamResult r;
    r.content = "  - kept as received \n";
    return r;
  };
  ASSERT_TRUE(agent_->CompressMemory(Context()));
  // A new core.md starts with the title line. The answer is not trimmed: its own line feed is kept
  // and another is added, hence the two at the end.
  EXPECT_EQ(read(mem("core.md")), "# 核心经验\n\n## 2025-01 经验摘要\n\n  - kept as received \n\n");

  // An empty core.md counts as missing.
  dir_.Write("agent/memory/core.md", "");
  dir_.Write("agent/memory/2025-02.md", "feb");
  ASSERT_TRUE(agent_->CompressMemory(Context()));
  // January does not come back: its section went when core.md was emptied, and its file is already
  // in archive.
  EXPECT_EQ(read(mem("core.md")), "# 核心经验\n\n## 2025-02 经验摘要\n\n  - kept as received \n\n");
}

TEST_F(MemoryTest, MonthTextIsCappedAt2000Characters) {
  dir_.Write("agent/memory/2025-01.md", repeat("长", 2500));
  ASSERT_TRUE(agent_->CompressMemory(Context()));
  ASSERT_EQ(calls_.size(), 1u);
  // Here the cap is applied without a note, and in characters: 2000 of "长" are 6000 bytes.
  EXPECT_EQ(calls_[0][1].content, std::string(kUserPrefix) + repeat("长", 2000));
  EXPECT_EQ(read(mem("archive/2025-01.md")), repeat("长", 2500));  // archived whole
}

TEST_F(MemoryTest, FailedOrEmptyAnswersLeaveTheMonth) {
  struct Case {
    const char* label;
    Result<llm::StreamResult> answer;
  } cases[] = {
      {"call fails", Fail("llm stream: down")},
      {"empty answer", llm::StreamResult{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(mem());
    dir_.Write("agent/memory/2025-01.md", "jan");
    reply_ = [&c](const std::string&) { return c.answer; };
    // The run as a whole succeeds even when a month gets no usable answer. That month stays where
    // it is, so a later run can pick it up again.
    ASSERT_TRUE(agent_->CompressMemory(Context()));
    EXPECT_EQ(read(mem("2025-01.md")), "jan");
    EXPECT_FALSE(Exists(mem("core.md")));
    EXPECT_FALSE(Exists(mem("archive/2025-01.md")));
  }
}

TEST_F(MemoryTest, UnreadableAndEmptyMonthsAreLeftAlone) {
  ASSERT_TRUE(MakeDirs(mem("2024-12.md")));  // a folder named like a month
  dir_.Write("agent/memory/2024-12.md/inner.md", "x");
  dir_.Write("agent/memory/2025-01.md", "");
  dir_.Write("agent/memory/core.md", "C");
  ASSERT_TRUE(agent_->CompressMemory(Context()));
  // Both names have the shape of a finished month, yet the model is not asked, as one cannot be
  // read as a file and the other holds no text.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(IsDir(mem("2024-12.md")));
  EXPECT_EQ(read(mem("2025-01.md")), "");
  EXPECT_EQ(read(mem("core.md")), "C");
  EXPECT_TRUE(IsDir(mem("archive")));  // made once something was picked
}

TEST_F(MemoryTest, CompressRunsDoNotOverlapConcurrent) {
  for (int m = 1; m <= 6; ++m) dir_.Write("agent/memory/2024-0" + std::to_string(m) + ".md", "x");
  delay_ = std::chrono::milliseconds(5);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (agent_->CompressMemory(Context())) ++ok;
    });
  }
  // The current month is written while condensing runs.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(agent_->SaveMemory("2025-03.md", "now " + std::to_string(i)));
    (void)agent_->Memory();
  }
  for (auto& t : threads) t.join();
  // A run that finds the months already condensed by another still reports success.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(calls_.size(), 6u);  // one call per month, whatever the interleaving
  std::string core = read(mem("core.md"));
  for (int m = 1; m <= 6; ++m) {
    std::string heading = "## 2024-0" + std::to_string(m) + " 经验摘要";
    // The first and last positions agree when the heading occurs once, but also when it is absent,
    // so the next check is needed as well.
    EXPECT_EQ(core.find(heading), core.rfind(heading)) << heading;
    EXPECT_NE(core.find(heading), std::string::npos) << heading;
  }
  // Condensing must not touch the current month, so the last of the twenty writes is what remains.
  EXPECT_EQ(read(mem("2025-03.md")), "now 19");
}

// Two Agent objects of one directory (two rooms with the same master, or a
// reloaded room beside its old object) condense one at a time as well.
TEST_F(MemoryTest, CompressRunsOfTwoAgentObjectsDoNotOverlapConcurrent) {
  for (int m = 1; m <= 6; ++m) dir_.Write("agent/memory/2024-0" + std::to_string(m) + ".md", "x");
  // The trailing slash makes the two path texts differ, so keeping runs apart cannot rest on
  // comparing them as written, nor on a lock inside one object.
  auto other = Agent::Load(dir_.path() / "agent/");  // the same directory, spelled otherwise
  ASSERT_TRUE(other) << other.error().message();
  (*other)->SetClockForTesting([now = localTime(2025, 3, 15)] { return now; });
  // Atomic because the second agent's fake stream does not take the fixture's lock.
  std::atomic<int> otherCalls{0};
  (*other)->SetStreamForTesting([&](const Context&, const std::vector<llm::ChatMessage>&,
                                    const std::vector<llm::ToolDefinition>&,
                                    const llm::TokenCallback&) -> Result<llm::StreamResult> {
    ++otherCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    llm::StreamResult r;
    r.content = "- 另一个房间的摘要";
    return r;
  });
  delay_ = std::chrono::milliseconds(5);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // Threads 0 and 2 use the first agent, 1 and 3 the second.
    Agent* a = i % 2 == 0 ? agent_.get() : other->get();
    threads.emplace_back([&ok, a] {
      if (a->CompressMemory(Context())) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // How the six calls divide between the two agents depends on timing; only their sum is fixed.
  EXPECT_EQ(calls_.size() + otherCalls.load(), 6u);  // one call per month in all
  std::string core = read(mem("core.md"));
  for (int m = 1; m <= 6; ++m) {
    std::string heading = "## 2024-0" + std::to_string(m) + " 经验摘要";
    EXPECT_NE(core.find(heading), std::string::npos) << heading;
    EXPECT_EQ(core.find(heading), core.rfind(heading)) << heading;
  }
}

}  // namespace
}  // namespace orv::agent
