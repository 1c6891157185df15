// Skill tool calls: argument decoding, the command's environment, exit
// status, output limits, the time limit and cancellation.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "room/member_runner.h"
#include "room/room.h"
#include "room/turn.h"
#include "support/test_support.h"

namespace orv::room {
namespace {

using test::ScratchDir;

// The id is fixed, so the last test can check that the tool message answers this very call.
llm::ToolCall Call(std::string name, std::string arguments) {
  llm::ToolCall c;
  c.id = "call-1";
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(arguments);
  return c;
}

llm::ToolCall Command(std::string command, std::string name = "skill_web_search") {
  return Call(std::move(name), DumpJson(Json{{"command", command}}));
}

// Whether the process is gone: no such process, or a zombie nobody reaped
// yet (its parent was killed and the reaper may be slow).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and merely asks whether the process exists. An error other than
  // ESRCH, such as EPERM, means that it does.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process ended between the two checks.
  if (!stat) return true;
  // The line reads "pid (name) state ...", and the name may itself contain spaces or parentheses,
  // so the last ')' is the reliable mark. In "123 (sleep) Z" it is at index 10 and the state at
  // 12.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// A background sleep that first prints its process id as the server sees
// it; the number of seconds follows.
constexpr std::string_view kSelfThenSleep =
    "sh -c 'read -r p r < /proc/self/stat; echo $p; exec sleep \"$0\"'";

bool WaitGone(pid_t pid) {
  // Polls for about two seconds, since a killed process may take a moment to disappear.
  for (int i = 0; i < 200; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Write("agents/boss/AGENT.md", "---\nname: boss\n---\n你是主管");
    d.Write("agents/a/AGENT.md", "---\nname: a\n---\n你是成员");
    d.Write("skills/web-search/SKILL.md", "---\nname: web-search\ndescription: 搜索\n---\n用法");
    d.Write("skills/web-search/scripts/search.sh", "echo \"来自脚本 $1\"\n");
    d.Write("rooms/r/room.md", "---\nname: r\nmaster: boss\nmembers: [a]\n---\n");
    auto r = Room::Open(d.path() / "rooms/r", {d.path() / "agents", d.path() / "skills"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    room = *r;
  }
  void TearDown() override {
    if (room) room->waitBackgroundForTesting();
  }

  std::string Run(const llm::ToolCall& call) {
    return room->parts().executeToolCall(Context(), call);
  }

  ScratchDir d;
  std::shared_ptr<Room> room;
};

TEST_F(ToolCallTest, BadArgumentsRunNothing) {
  // The first entry is valid up to its missing brace and the third has the command in an array, so
  // a lenient decoder could still run them. Commands run in the room directory, hence the final
  // check for the file there.
  struct Case {
    std::string arguments;
    std::string want;  // empty: the decoder's own message
  } cases[] = {
      {"{\"command\": \"touch ran\"", ""},
      {"not json", ""},
      {"[\"touch ran\"]", "参数解析错误: arguments are not a JSON object"},
      {"{\"command\": 1}", "参数解析错误: command is not a string"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    if (want.empty()) want = "参数解析错误: " + ParseJson(c.arguments).error().message();
    EXPECT_EQ(Run(Call("skill_web_search", c.arguments)), want) << c.arguments;
  }
  EXPECT_FALSE(Exists(d.path() / "rooms/r/ran"));
}

TEST_F(ToolCallTest, RunsInRoomDirectoryWithSkillsRoot) {
  auto roomDir = std::filesystem::canonical(d.path() / "rooms/r");
  EXPECT_EQ(Run(Command("pwd -P")), roomDir.string() + "\n");
  EXPECT_EQ(Run(Command("echo \"$SKILLS_ROOT\"", "skill_web_search")),
            std::filesystem::absolute(d.path() / "skills").lexically_normal().string() + "\n");

  // No matching skill: nothing runs.
  EXPECT_EQ(Run(Command("touch ran", "skill_unknown")), "未知工具: skill_unknown");
  EXPECT_FALSE(Exists(d.path() / "rooms/r/ran"));

  EXPECT_EQ(
      Run(Command("bash \"$SKILLS_ROOT/web-search/scripts/search.sh\" 世界", "skill_web_search")),
      "来自脚本 世界\n");
}

TEST_F(ToolCallTest, FailuresCarryTheCollectedOutput) {
  EXPECT_EQ(Run(Command("echo out; echo err >&2; exit 3")),
            "命令执行错误: exit status 3\n输出:\nout\nerr\n");
  std::string killed = Run(Command("sh -c 'kill -KILL $$'; exit $?"));
  EXPECT_TRUE(killed.starts_with("命令执行错误: exit status 137\n输出:\n")) << killed;
  if (Run(Command("echo $$")) == "1\n") {
    // The first process of its PID namespace: no signal of its own ends it.
    EXPECT_EQ(Run(Command("kill -KILL $$; echo lives on")), "lives on\n");
  } else {  // a machine without unprivileged namespaces
    EXPECT_EQ(Run(Command("kill -KILL $$")), "命令执行错误: signal: killed\n输出:\n");
  }

  // A room directory that is gone: the command cannot start.
  std::filesystem::remove_all(d.path() / "rooms/r");
  std::string got = Run(Command("echo hi"));
  EXPECT_TRUE(got.starts_with("命令执行错误: chdir ")) << got;
  EXPECT_TRUE(got.ends_with(": No such file or directory\n输出:\n")) << got;
}

TEST_F(ToolCallTest, LongOutputIsCut) {
  const std::string cut = "\n... (输出已截断)";
  // The limit is 10000 bytes and exactly 10000 pass uncut. 中 takes three bytes in UTF-8: after
  // 9997 bytes it fits exactly, after 9999 it would end at 10002 and is dropped whole.
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"head -c 15000 /dev/zero | tr '\\0' a", std::string(10000, 'a') + cut},
      {"head -c 10000 /dev/zero | tr '\\0' a", std::string(10000, 'a')},
      // "中" would straddle the limit: the cut backs up to its first byte.
      {"head -c 9999 /dev/zero | tr '\\0' a; printf '中文中文'", std::string(9999, 'a') + cut},
      {"head -c 9997 /dev/zero | tr '\\0' a; printf '中文中文'",
       std::string(9997, 'a') + "中" + cut},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(Command(c.command)), c.want) << c.command;

  // A failing command is cut together with its error line.
  std::string failed = Run(Command("head -c 20000 /dev/zero | tr '\\0' b; exit 1"));
  // The limit covers the error line and the output together, so the prefix takes its bytes from
  // the output and the total stays the same.
  EXPECT_EQ(failed.size(), 10000 + cut.size());
  EXPECT_TRUE(failed.starts_with("命令执行错误: exit status 1\n输出:\nbbb"));
}

TEST_F(ToolCallTest, TimeLimitKillsTheCommand) {
  room->SetTestingOptions({nullptr, 1});
  auto start = std::chrono::steady_clock::now();
  // The command runs in a PID namespace of its own: the sleeper names itself
  // as this process sees it, from /proc/self.
  std::string got = Run(Command("echo 开始; " + std::string(kSelfThenSleep) + " 30 & wait"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string prefix = "命令执行错误: 命令超时（1 秒）已终止\n输出:\n开始\n";
  ASSERT_TRUE(got.starts_with(prefix)) << got;
  pid_t sleeper = std::atoi(got.c_str() + prefix.size());
  ASSERT_GT(sleeper, 0) << got;
  EXPECT_EQ(got, prefix + std::to_string(sleeper) + "\n");
  EXPECT_TRUE(WaitGone(sleeper)) << "sleep " << sleeper << " still runs";
}

TEST_F(ToolCallTest, CancelKillsTheCommandConcurrent) {
  auto [ctx, cancel] = Context::WithCancel();
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Prints the pid of the shell itself and of a background sleep.
  std::string got =
      room->parts().executeToolCall(ctx, Command("read -r p r < /proc/self/stat; echo $p; " +
                                                 std::string(kSelfThenSleep) + " 60 & wait"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  stopper.join();

  const std::string prefix = "命令执行错误: 已取消\n输出:\n";
  ASSERT_TRUE(got.starts_with(prefix)) << got;
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  std::istringstream pids(got.substr(prefix.size()));
  pid_t child = 0, shell = 0;
  ASSERT_TRUE(pids >> shell >> child) << got;
  EXPECT_TRUE(WaitGone(child)) << "background sleep " << child << " still runs";
  EXPECT_TRUE(WaitGone(shell)) << "shell " << shell << " still runs";
}

// The output of a skill script reaches the model's next request as a tool
// message answering the call.
TEST_F(ToolCallTest, ScriptOutputReachesTheNextRequest) {
  std::mutex mu;  // guards seen
  std::vector<std::vector<llm::ChatMessage>> seen;
  std::vector<std::string> offered;
  room->parts().members().at("a")->SetStreamForTesting(
      [&](const Context&, const std::vector<llm::ChatMessage>& msgs,
          const std::vector<llm::ToolDefinition>& tools,
          const llm::TokenCallback&) -> Result<llm::StreamResult> {
        std::lock_guard lock(mu);
        seen.push_back(msgs);
        for (const auto& t : tools) offered.push_back(t.function.name);
        llm::StreamResult r;
        if (seen.size() == 1) {
          r.content = "我先搜索一下";
          r.tool_calls = {Command("bash \"$SKILLS_ROOT/web-search/scripts/search.sh\" 世界",
                                  "skill_web_search")};
        } else {
          r.content = "搜索完成";
        }
        return r;
      });
  SharedBoard board;
  std::map<std::string, std::string> results;
  room->RunTurnForTesting(0, [&](Turn& turn) {
    results = MemberRunner(room->parts(), turn).Run(Context(), {{"a", "搜"}}, board, "");
  });
  EXPECT_EQ(results["a"], "搜索完成");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(offered, (std::vector<std::string>{"skill_web_search", "skill_web_search"}));
  const auto& second = seen[1];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2].role, "assistant");
  EXPECT_EQ(second[2].content, "我先搜索一下");
  ASSERT_EQ(second[2].tool_calls.size(), 1u);
  EXPECT_EQ(second[2].tool_calls[0].id, "call-1");
  EXPECT_EQ(second[3].role, "tool");
  EXPECT_EQ(second[3].tool_call_id, "call-1");
  EXPECT_EQ(second[3].content, "来自脚本 世界\n");
}

}  // namespace
}  // namespace orv::room
