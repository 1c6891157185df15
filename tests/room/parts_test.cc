// The parts of a request against a fake room (fake_parts.h): the master
// loop with both strategies, the member runner, output routing and the
// turn's limit and approval.
#include <gtest/gtest.h>

#include <thread>

#include "room/fake_parts.h"
#include "room/master_loop.h"
#include "room/member_runner.h"
#include "room/output_routing.h"
#include "room/turn.h"

namespace orv::room {
namespace {

using test::FakeRoom;
using test::Msgs;

const std::string kPlanNotice =
    "当前是 Plan 模式，无法执行任务。请切换到 Build 模式后发送消息开始执行。";

Msgs Start(const std::string& text) {
  return {llm::NewMsg("system", "sys"), llm::NewMsg("user", text)};
}

TEST(PartsTest, PlainLoopRunsTheMemberAndHearsItsResult) {
  FakeRoom room({"writer"});
  room.conversation().setMode("build");
  room.SetRules("boss", {{"开始", "安排：\n@writer 写一句问候"}, {"Team results", "收到，完成。"}});
  room.SetRules("writer", {{"写一句问候", "你好，世界。"}});
  Turn turn(room, Context(), 0, 0);
  Msgs msgs = Start("开始");

  MasterLoop(room, turn, msgs, "").Run(turn.ctx());

  EXPECT_EQ(room.Asked("boss"), 2u);
  EXPECT_EQ(room.Asked("writer"), 1u);
  // The master's second call carries the member's result.
  ASSERT_EQ(room.Conversations("boss").size(), 2u);
  EXPECT_NE(room.Conversations("boss")[1].back().content.find("你好，世界。"), std::string::npos);
  EXPECT_EQ(room.Events({event::kTaskAssign, event::kTaskDone}),
            (std::vector<std::string>{"task_assign||writer", "task_done|writer"}));
  const auto rows = room.Rows();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows.front(), "boss|master|安排：\n@writer 写一句问候");
  EXPECT_EQ(rows.back(), "boss|master|收到，完成。");
}

TEST(PartsTest, PlainLoopInPlanModeRefusesAssignments) {
  FakeRoom room({"writer"});
  room.SetRules("boss", {{"开始", "@writer 写"}});
  Turn turn(room, Context(), 0, 0);
  Msgs msgs = Start("开始");

  EXPECT_FALSE(MasterLoop(room, turn, msgs, "").Iterate(turn.ctx(), 0));

  EXPECT_EQ(room.Asked("writer"), 0u);
  EXPECT_EQ(room.Rows().back(), "boss|master|" + kPlanNotice);
}

TEST(PartsTest, PlainLoopSavesTheDocumentsOfTheMastersReply) {
  FakeRoom room({});
  const std::string plan = "# 计划\n" + std::string(250, 'a');
  const std::string summary = "# 总结\n" + std::string(250, 'b');
  room.SetRules("boss", {{"开始", "前言\n" + plan + "\n" + summary}});
  Turn turn(room, Context(), 0, 0);
  Msgs msgs = Start("开始");

  EXPECT_FALSE(MasterLoop(room, turn, msgs, "").Iterate(turn.ctx(), 0));

  EXPECT_EQ(room.Read("计划.md"), plan);
  EXPECT_EQ(room.Read("总结.md"), summary);
  EXPECT_EQ(room.Events({event::kArtifact}),
            (std::vector<std::string>{"artifact|boss|计划.md|计划", "artifact|boss|总结.md|总结"}));
}

// The template strategy: only the open phase runs, the master's own file is
// asked for with a document call.
TEST(PartsTest, TemplateLoopRunsTheOpenPhaseAndAsksForTheMastersFile) {
  FakeRoom room({"planner", "writer"},
                "├── 大纲.md @planner phase:1\n├── 设定.md @boss phase:1\n"
                "├── 人物.md @writer phase:2\n");
  room.conversation().setMode("build");
  room.SetRules("boss", {{"开始", "安排：\n@planner 写大纲\n@writer 写人物"},
                         {"[系统·文档调用]", "设定正文"}});
  room.SetRules("planner", {{"写大纲", "大纲正文"}});
  room.SetRules("writer", {{"写人物", "人物正文"}});
  Turn turn(room, Context(), 0, 0);
  Msgs msgs = Start("开始");

  EXPECT_TRUE(MasterLoop(room, turn, msgs, "").Iterate(turn.ctx(), 0));

  EXPECT_EQ(room.Read("大纲.md"), "# 大纲\n\n大纲正文");
  EXPECT_EQ(room.Read("设定.md"), "# 设定\n\n设定正文");
  EXPECT_EQ(room.Read("人物.md"), "<missing>");
  EXPECT_EQ(room.Asked("writer"), 0u);
  EXPECT_EQ(turn.executedMembers(), (std::map<std::string, int>{{"planner", 1}}));
}

// A member told to produce a template file: the file under its heading, the
// artifact, the end of the task and the completion notice as its result.
TEST(PartsTest, MemberRunnerWritesTheTargetFile) {
  FakeRoom room({"planner"}, "├── 大纲.md @planner phase:1\n");
  room.SetRules("planner", {{"写大纲", "  大纲正文  "}});
  Turn turn(room, Context(), 0, 0);
  SharedBoard board;

  auto results = MemberRunner(room, turn).Run(turn.ctx(), {{"planner", "写大纲"}}, board, "");

  EXPECT_EQ(room.Read("大纲.md"), "# 大纲\n\n大纲正文");
  EXPECT_EQ(room.Events({event::kArtifact, event::kTaskDone}),
            (std::vector<std::string>{"artifact|planner|大纲.md|大纲", "task_done|planner"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results["planner"].find("大纲"), std::string::npos);
  const auto rows = room.Rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "planner|member|大纲|大纲.md|document"),
            rows.end());
}

// Output routing on the fake: a template file without an artifact, a
// document with one, a chat line that makes the member the one the user
// talks to.
TEST(PartsTest, OutputRoutingCarriesTheDecisionOut) {
  FakeRoom room({"writer"}, "├── 报告.md @writer phase:1\n");
  auto [file, saved] = saveAgentOutput(room, "writer", "报告正文", "写报告");
  EXPECT_EQ(file, "报告.md");
  EXPECT_TRUE(saved);
  EXPECT_EQ(room.Read("报告.md"), "# 报告\n\n报告正文");
  EXPECT_TRUE(room.Events({event::kArtifact}).empty());

  FakeRoom plain({"writer"});
  std::tie(file, saved) =
      saveAgentOutput(plain, "writer", "# 调研\n\n" + std::string(300, 'x'), "");
  EXPECT_EQ(file, "调研.md");
  EXPECT_EQ(plain.Events({event::kArtifact}),
            (std::vector<std::string>{"artifact|writer|调研.md|调研"}));
  std::tie(file, saved) = saveAgentOutput(plain, "writer", "好的", "");
  EXPECT_FALSE(saved);
  EXPECT_EQ(plain.conversation().lastActiveMember(), "writer");
}

// The turn's limit: the call that reaches it is the last; the notice comes once.
TEST(PartsTest, TurnStopsAtItsLimitWithOneNotice) {
  FakeRoom room({});
  room.SetRules("boss", {{"", "好"}});
  Turn turn(room, Context(), 0, 15);
  EXPECT_FALSE(turn.stopForLimit());
  ASSERT_TRUE(turn.calls().Chat(turn.ctx(), *room.master(), "boss", Start("x"), nullptr, "t"));
  EXPECT_TRUE(turn.stopForLimit());
  EXPECT_TRUE(turn.stopForLimit());
  auto refused = turn.calls().Chat(turn.ctx(), *room.master(), "boss", Start("x"), nullptr, "t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kLimit));
  EXPECT_EQ(room.Asked("boss"), 1u);
  EXPECT_EQ(room.Rows(), (std::vector<std::string>{
                             "system|master|本次请求已达到 token 上限：已用 20 tokens，上限 15 "
                             "tokens。请求已停止。"}));
}

// The approval wait of a turn ends with the user's answer or with Cancel.
TEST(PartsTest, TurnApprovalEndsWithTheAnswerOrTheCancel) {
  FakeRoom room({"writer"});
  Turn turn(room, Context(), 0, 0);
  std::thread answer([&] {
    while (!turn.AnswerApproval({false, "", {{"writer", "改过的任务"}}})) std::this_thread::yield();
  });
  ApprovalDecision d = turn.awaitApproval({{"writer", "任务"}});
  answer.join();
  EXPECT_EQ(d.kind, ApprovalDecision::kApproved);
  EXPECT_EQ(d.approved, (Assignments{{"writer", "改过的任务"}}));

  std::thread stop([&] {
    while (room.Events({event::kApprovalRequest}).size() < 2) std::this_thread::yield();
    turn.Cancel();
  });
  EXPECT_EQ(turn.awaitApproval({{"writer", "任务"}}).kind, ApprovalDecision::kCancelled);
  stop.join();
}

// A shutdown during a call: the text that came is the answer, a cut-off
// reply whose notice waits for the caller, and no call starts afterwards.
TEST(PartsTest, ShutdownKeepsTheTextOfTheCallItCuts) {
  FakeRoom room({});
  Turn turn(room, Context(), 0, 0);
  room.master()->SetStreamForTesting(
      [&](const Context& ctx, const Msgs&, const std::vector<llm::ToolDefinition>&,
          const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
        onToken("前半句");
        turn.ShutDown();  // the server goes down while the reply streams
        if (!ctx.Cancelled()) return Fail("not cancelled");
        return Wrapf("llm stream", Context::CancelledError());
      });
  std::string streamed;
  auto got = turn.calls().Call(
      turn.ctx(), *room.master(), "boss", Start("x"), {},
      [&](std::string_view t) { streamed += t; }, "master chat error");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->content, "前半句");
  EXPECT_EQ(streamed, "前半句");
  EXPECT_TRUE(room.Rows().empty()) << "the notice waits for the reply's row";
  turn.calls().noticeAllCutOffs();
  turn.calls().noticeAllCutOffs();
  EXPECT_EQ(room.Rows(),
            (std::vector<std::string>{"system|error|boss 的回复中断: 服务器正在关闭"}));
  auto later = turn.calls().Chat(turn.ctx(), *room.master(), "boss", Start("y"), nullptr, "t");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrorCode::kCancelled));
  EXPECT_EQ(room.Rows().size(), 1u) << "a cancelled call shows no failure";
}

}  // namespace
}  // namespace orv::room
