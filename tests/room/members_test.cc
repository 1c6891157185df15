// Member runs: parallel workers, their events, the tool loop, output routing,
// the second round and the challenge round, with scripted models.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "room/member_runner.h"
#include "room/room.h"
#include "room/turn.h"
#include "skill/skill.h"
#include "store/store.h"
#include "support/test_support.h"

namespace orv::room {
namespace {

using test::ScratchDir;
using Msgs = std::vector<llm::ChatMessage>;
using Tools = std::vector<llm::ToolDefinition>;
// A scripted answer to one model call.
using Reply =
    std::function<Result<llm::StreamResult>(const Msgs&, const Tools&, const llm::TokenCallback&)>;

// Has to equal the text the runner sends, character for character;
// TenToolRoundsThenOneCallWithoutTools compares against it.
constexpr std::string_view kFinalReplyRequest =
    "请根据以上所有工具调用结果，直接输出完整的任务回复。不要再调用任何工具。";
// Expected right after the built system prompt, so the leading blank line is part of the
// comparison.
constexpr std::string_view kChallengeInstruction =
    "\n\n审阅 workspace 中的文档内容（而非看板摘要）。如果发现问题或需要质疑，请输出 "
    "CHALLENGE:你的具体意见。如果没有问题，输出 "
    "AGREE。注意：只评审你职责范围内的内容。禁止使用@提及任何人，禁止建议分配任务。";

// A model reply that is plain text, which ends a member's tool loop.
llm::StreamResult Text(std::string s) {
  llm::StreamResult r;
  r.content = std::move(s);
  r.usage = {1, 2, 3};
  return r;
}

// The arguments travel as JSON text inside a string, as a model sends them: the command "echo one"
// becomes {"command":"echo one"}.
llm::ToolCall Call(std::string id, std::string name, std::string command) {
  llm::ToolCall c;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = DumpJson(Json{{"command", command}});
  return c;
}

// A model reply that only asks for tools and has no text of its own.
llm::StreamResult Calls(std::vector<llm::ToolCall> calls) {
  llm::StreamResult r;
  r.tool_calls = std::move(calls);
  r.usage = {1, 2, 3};
  return r;
}

// One line per event with the fields that matter for ordering checks.
std::string Line(const Event& e) {
  std::string s = e.Type;
  // Empty fields are skipped, so an event without content gives a shorter line. The flags come
  // last, which lets a test tell a streamed piece or an unstored event from a final one.
  for (const std::string* f : {&e.Agent, &e.Role, &e.From, &e.To, &e.Task, &e.Status,
                               &e.ActiveAgent, &e.Action, &e.Filename, &e.Content})
    if (!f->empty()) s += "|" + *f;
  if (e.Streaming) s += "|streaming";
  if (e.NoStore) s += "|nostore";
  return s;
}

// Opens a real room from files in a scratch directory and replaces only the models. Tests write
// their files, call LoadRoom, then give members a Script, and then run a MemberRunner. Events and
// model requests are collected for the checks afterwards.
class MemberRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Background work can still report events or ask a scripted model. Both write to members of
    // this fixture that are destroyed before the room, so the work has to end here.
    if (room) room->waitBackgroundForTesting();
  }

  // The yaml lines go into the front matter, so each of them must end with a newline.
  void WriteAgent(std::string_view dir, std::string_view name, std::string_view yaml = "") {
    d.Write(std::string(dir) + "/AGENT.md",
            "---\nname: " + std::string(name) + "\ndescription: " + std::string(name) + "的职责\n" +
                std::string(yaml) + "---\n你是" + std::string(name));
  }

  // A room "r" with master boss and the given members (agents written when
  // missing), wired to an event collector and, when asked, a store.
  void LoadRoom(const std::vector<std::string>& members, bool withStore = false,
                std::string_view team = "") {
    // The agents of a team live in their own directory below agents/.
    std::string prefix = team.empty() ? "agents/" : "agents/" + std::string(team) + "/";
    // Existing agent files are kept, so a test can write one with special settings before it calls
    // LoadRoom.
    if (!Exists(d.path() / prefix / "boss")) WriteAgent(prefix + "boss", "boss");
    std::string list;
    for (const auto& m : members) {
      if (!Exists(d.path() / prefix / m)) WriteAgent(prefix + m, m);
      list += (list.empty() ? "" : ", ") + m;
    }
    std::string md = "---\nname: r\nmaster: boss\nmembers: [" + list + "]\n";
    if (!team.empty()) md += "team: " + std::string(team) + "\n";
    d.Write("rooms/r/room.md", md + "---\n");
    if (withStore) {
      auto st = store::Store::New((d.path() / "t.db").string());
      ASSERT_TRUE(st.has_value()) << st.error().message();
      db = *st;
    }
    // Without a store db is null, and the room runs without one.
    auto r = Room::Open(d.path() / "rooms/r", {d.path() / "agents", d.path() / "skills", nullptr,
                                               db, [this](const Event& e) {
                                                 // Members run on several threads, and all of them
                                                 // report through this callback.
                                                 std::lock_guard lock(eventsMu);
                                                 events.push_back(e);
                                               }});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    room = *r;
  }

  // Gives a member a scripted model; memory updates are answered with SKIP
  // and not counted.
  void Script(const std::string& name, Reply reply) {
    room->waitBackgroundForTesting();  // no memory update still uses the old model
    room->parts().members().at(name)->SetStreamForTesting(
        [this, name, reply](const Context&, const Msgs& msgs, const Tools& tools,
                            const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
          // A memory update is recognised by its exact system prompt. It is answered before the
          // recording below, so Requests counts only the calls made for the member's task.
          if (!msgs.empty() && msgs[0].content == "你是一个团队成员，总结工作经验。")
            return Text("SKIP");
          {
            // The lock ends before the reply runs. Otherwise a slow reply would hold up the other
            // members and the parallel run could not be measured.
            std::lock_guard lock(eventsMu);
            requests[name].push_back({msgs, tools});
          }
          return reply(msgs, tools, onToken);
        });
  }

  std::vector<Event> Events() {
    std::lock_guard lock(eventsMu);
    return events;
  }
  // Keeps the order of the events, not the order of the given types, so a test can check how
  // different types follow each other.
  std::vector<std::string> Lines(std::initializer_list<std::string_view> types) {
    std::vector<std::string> out;
    for (const auto& e : Events())
      for (auto t : types)
        if (e.Type == t) out.push_back(Line(e));
    return out;
  }
  size_t Requests(const std::string& name) {
    std::lock_guard lock(eventsMu);
    return requests[name].size();
  }
  // The request the members work for.
  Turn& Request() {
    // Created at the first call and then reused, so later runners in a test share one request.
    // LoadRoom has to come first, since this uses the room.
    if (!turn) turn = std::make_unique<Turn>(room->parts(), Context(), 0, 0);
    return *turn;
  }

  ScratchDir d;
  std::shared_ptr<Room> room;
  std::unique_ptr<Turn> turn;  // ends before the room
  std::shared_ptr<store::Store> db;
  std::mutex eventsMu;  // guards events and requests
  std::vector<Event> events;
  std::map<std::string, std::vector<std::pair<Msgs, Tools>>> requests;
};

// Each model call takes 200 ms, so four members in a row would need at least 800 ms. The limit of
// 400 ms leaves room for starting threads and still rules out even two calls in sequence after any
// overhead.
TEST_F(MemberRunTest, MembersRunInParallelConcurrent) {
  std::vector<std::string> names = {"m1", "m2", "m3", "m4"};
  LoadRoom(names);
  for (const auto& n : names) {
    Script(n, [n](const Msgs&, const Tools&, const llm::TokenCallback&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return Text("完成 " + n);
    });
  }
  Assignments a;
  for (const auto& n : names) a[n] = "任务";
  SharedBoard board;
  auto start = std::chrono::steady_clock::now();
  auto results = MemberRunner(room->parts(), Request()).Run(Context(), a, board, "");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(400)) << "four 200 ms members ran one by one";
  ASSERT_EQ(results.size(), 4u);
  for (const auto& n : names) EXPECT_EQ(results[n], "完成 " + n);
  // Each member adds exactly one entry, even though all of them write to the same board at the
  // same time.
  EXPECT_EQ(board.Entries().size(), 4u);
  EXPECT_TRUE(Lines({event::kFileRead}).empty()) << "empty workspace: nothing read";
}

// Both an empty assignment and one for a name that is not in the room return nothing, and neither
// tells the clients about work.
TEST_F(MemberRunTest, UnknownMemberHasNoResultAndNoEvent) {
  LoadRoom({"a"});
  SharedBoard board;
  EXPECT_TRUE(MemberRunner(room->parts(), Request()).Run(Context(), {}, board, "").empty());
  EXPECT_TRUE(
      MemberRunner(room->parts(), Request()).Run(Context(), {{"ghost", "写"}}, board, "").empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(MemberRunTest, WorkerEventsAndRecordedConversation) {
  // skill_x is offered; skill_y is no tool of the member's and runs nothing.
  d.Write("skills/x/SKILL.md", "---\nname: x\ndescription: 命令\n---\n用法");
  d.Write("skills/x/scripts/run.sh", "echo hi");
  LoadRoom({"a"});
  d.Write("rooms/r/workspace/a.md", "甲");
  d.Write("rooms/r/workspace/b.md", "乙");
  d.Write("rooms/r/workspace/.hidden", "x");
  d.Write("rooms/r/workspace/sub/c.md", "丙");
  Script("a", [](const Msgs& msgs, const Tools&, const llm::TokenCallback&) {
    // Two messages, system and user, mean the first call. After the tools the list has five, so
    // the second call gets the final answer.
    if (msgs.size() == 2)
      return Calls({Call("c1", "skill_x", "echo one"), Call("c2", "skill_y", "echo two")});
    return Text("好的，已完成");
  });
  SharedBoard board;
  auto results =
      MemberRunner(room->parts(), Request()).Run(Context(), {{"a", "写报告"}}, board, "");
  EXPECT_EQ(results["a"], "好的，已完成");

  std::vector<std::string> want = {
      "room_status|working|a|写报告",
      "task_assign|boss|a|写报告",
      "file_read|a|a.md",
      "room_status|working|a|正在阅读 a.md ...",
      "file_read|a|b.md",
      "agent_message|a|tool_use|skill_x, skill_y|streaming",
      "agent_message|a|tool_use|thinking|streaming",
      "agent_message|a|tool_use",
      "agent_message|a|member|好的，已完成",
      "task_done|a|写报告",
  };
  EXPECT_EQ(Lines({event::kRoomStatus, event::kTaskAssign, event::kFileRead, event::kAgentMessage,
                   event::kTaskDone}),
            want);
  // One usage event for each of the two model calls.
  EXPECT_EQ(Lines({event::kTokenUsage}).size(), 2u);

  auto convo = room->parts().conversation().memberConvo("a");
  // System and user, the assistant's tool request, one message per tool call, and the final
  // answer: 2 + 1 + 2 + 1 = 6.
  ASSERT_EQ(convo.size(), 6u);
  std::vector<std::string> roles;
  for (const auto& m : convo) roles.push_back(m.role);
  EXPECT_EQ(roles,
            (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "assistant"}));
  EXPECT_NE(convo[0].content.find("<team_members>"), std::string::npos);
  // The workspace block follows the task after a blank line, so the model sees the files without
  // calling a tool.
  EXPECT_EQ(convo[1].content, "写报告\n\n" + room->parts().workspace().PromptBlock());
  ASSERT_EQ(convo[2].tool_calls.size(), 2u);
  EXPECT_EQ(convo[3].tool_call_id, "c1");
  // The output is that of the command in the call, not the "hi" that run.sh would print.
  EXPECT_EQ(convo[3].content, "one\n");
  EXPECT_EQ(convo[4].tool_call_id, "c2");
  // An unknown tool gets an answer under its own call id instead of ending the run, so no tool
  // call is left without a reply.
  EXPECT_EQ(convo[4].content, "未知工具: skill_y");
  EXPECT_EQ(convo[5].content, "好的，已完成");
}

// A model that keeps asking for tools gets ten rounds with tools and an
// eleventh call without, preceded by the fixed request.
TEST_F(MemberRunTest, TenToolRoundsThenOneCallWithoutTools) {
  // An empty final answer is replaced by a fixed notice, so the result is never an empty string.
  struct Case {
    std::string finalAnswer;
    std::string result;
  } cases[] = {
      {"最终总结", "最终总结"},
      {"", "[任务执行完成，但未产生文本回复]"},
  };
  // The hyphen in the skill's name becomes an underscore in the tool's name: echo-tool is offered
  // as skill_echo_tool.
  d.Write("skills/echo-tool/SKILL.md", "---\nname: echo-tool\ndescription: 回显\n---\n用法");
  d.Write("skills/echo-tool/scripts/run.sh", "echo hi");
  LoadRoom({"a"});
  for (const auto& c : cases) {
    Script("a", [&c](const Msgs&, const Tools& tools, const llm::TokenCallback&) {
      // Asks for a tool as long as any is offered, so only the runner's own limit can end the
      // loop.
      if (!tools.empty()) return Calls({Call("c", "skill_echo_tool", "true")});
      return Text(c.finalAnswer);
    });
    // Starts the count again for this case. Script has already waited for the background work of
    // the previous one.
    requests.clear();
    SharedBoard board;
    auto results =
        MemberRunner(room->parts(), Request()).Run(Context(), {{"a", "查"}}, board, "<skills/>");
    EXPECT_EQ(results["a"], c.result);
    ASSERT_EQ(Requests("a"), 11u);
    const auto& reqs = requests["a"];
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(reqs[i].second.size(), 1u);
      EXPECT_EQ(reqs[i].second[0].function.name, "skill_echo_tool");
    }
    // With no tools offered, the scripted model falls through to its text answer.
    EXPECT_TRUE(reqs[10].second.empty());
    EXPECT_EQ(reqs[10].first.back().role, "user");
    EXPECT_EQ(reqs[10].first.back().content, kFinalReplyRequest);
    // 2 + 10 * (assistant + tool) + the request
    EXPECT_EQ(reqs[10].first.size(), 23u);
    EXPECT_EQ(reqs[0].first[0].content.find("<skills/>"), std::string::npos)
        << "with tools the skills block stays out of the prompt";
  }
}

// A failed call still gives the member a result, marked with "[error]", so the caller can tell
// that it did not succeed. It brings no task_done, no artifact and no board entry.
TEST_F(MemberRunTest, ModelErrorBecomesTheResultAndIsNotRouted) {
  LoadRoom({"a"});
  Script("a",
         [](const Msgs&, const Tools&, const llm::TokenCallback&) -> Result<llm::StreamResult> {
           return Fail("llm stream: 连接失败");
         });
  SharedBoard board;
  auto results = MemberRunner(room->parts(), Request()).Run(Context(), {{"a", "写"}}, board, "");
  EXPECT_EQ(results["a"], "[error] llm stream: 连接失败");
  // Not routed as output; the user sees the failure as a notice.
  EXPECT_EQ(
      Lines({event::kAgentMessage, event::kTaskDone, event::kArtifact}),
      std::vector<std::string>{"agent_message|system|error|a 调用模型失败: llm stream: 连接失败"});
  EXPECT_TRUE(board.Entries().empty());
  auto convo = room->parts().conversation().memberConvo("a");
  // The conversation is recorded despite the error: system, user and an assistant message that
  // stays empty.
  ASSERT_EQ(convo.size(), 3u);
  EXPECT_EQ(convo[2].role, "assistant");
  EXPECT_EQ(convo[2].content, "");
}

TEST_F(MemberRunTest, ContextBlocksAndTaskMessage) {
  // The rules file lies at the root of the scratch directory and has to exist before the room is
  // opened.
  d.Write("SYSTEM.md", "规则");
  LoadRoom({"a", "b"});
  SharedBoard board;
  board.Add("b", "草稿", "draft");
  const std::string skillXML = "<available_skills>x</available_skills>";
  auto& a = *room->parts().members().at("a");

  auto noTools =
      MemberRunner(room->parts(), Request()).buildContext("a", "写", board, {}, skillXML);
  // Without tools the prompt holds rules, team, board and skills in that order, each separated by
  // a blank line.
  EXPECT_EQ(noTools.systemPrompt,
            a.BuildSystemPrompt("规则\n\n" + room->parts().buildTeamXML() + "\n\n" +
                                board.ToContext() + "\n\n" + skillXML));
  // The workspace is still empty, so the task goes out unchanged.
  EXPECT_EQ(noTools.taskMessage, "写");
  EXPECT_FALSE(noTools.targetFile.has_value());

  Tools tools(1);
  tools[0].function.name = "skill_x";
  auto withTools = MemberRunner(room->parts(), Request())
                       .buildContext("a", "写", SharedBoard(), tools, skillXML);
  // An empty board adds no block, and with a tool offered the skills text is left out, so only the
  // rules and the team remain.
  EXPECT_EQ(withTools.systemPrompt, a.BuildSystemPrompt("规则\n\n" + room->parts().buildTeamXML()));

  d.Write("rooms/r/workspace/x.md", "内容");
  // Marks x.md as the earlier work of a. That alone adds the request to extend the document
  // instead of writing a new one.
  room->parts().conversation().setMemberArtifact("a", "x.md");
  auto again = MemberRunner(room->parts(), Request()).buildContext("a", "写", board, {}, skillXML);
  EXPECT_EQ(again.taskMessage,
            "写\n\n" + room->parts().workspace().PromptBlock() +
                "\n\n<important>你之前已经产出过文档。请在原文档基础上进行补充和修改，"
                "不要重新写一份全新的文档。保留原有内容中仍然有效的部分，合并新的调研结果。"
                "</important>");
  // b sees the same workspace but has produced nothing, so its message ends after the workspace
  // block.
  EXPECT_EQ(MemberRunner(room->parts(), Request())
                .buildContext("b", "写", board, {}, skillXML)
                .taskMessage,
            "写\n\n" + room->parts().workspace().PromptBlock());
}

TEST_F(MemberRunTest, TemplateTargetGetsFileOutputBlock) {
  // Written before LoadRoom, because the room takes its project template from the team's file when
  // it opens.
  d.Write("agents/t/TEAM.md",
          "---\nname: t\n---\n```project-template\nworkspace/\n├── 大纲.md @a phase:1\n"
          "└── 总结.md @boss\n```\n");
  LoadRoom({"a", "b"}, false, "t");
  ASSERT_NE(room->parts().projectTemplate(), nullptr);
  auto mc =
      MemberRunner(room->parts(), Request()).buildContext("a", "写大纲", SharedBoard(), {}, "");
  ASSERT_TRUE(mc.targetFile.has_value());
  EXPECT_EQ(mc.targetFile->Path, "大纲.md");
  // The title in the request is the file name without its extension. The model is asked to reply
  // with the document body alone, because that reply becomes the file.
  EXPECT_EQ(mc.taskMessage,
            "写大纲\n\n<file_output target=\"大纲.md\">\n你需要产出文件《大纲》。工作完成后，"
            "最终回复只输出 Markdown 正文（以 # 大纲 开头），不要包含交流内容。\n</file_output>");
  // b owns no file in the template, so it gets no target and its reply is treated as chat.
  EXPECT_FALSE(MemberRunner(room->parts(), Request())
                   .buildContext("b", "写", SharedBoard(), {}, "")
                   .targetFile);
}

TEST_F(MemberRunTest, FileCallRouting) {
  // Both replies are trimmed before saving. One without a heading gets "# plan" from the file
  // name; one that starts with a heading keeps its own.
  struct Case {
    std::string reply;
    std::string saved;
  } cases[] = {
      {"  计划内容\n", "# plan\n\n计划内容"},
      {"\n# 计划书\n正文\n", "# 计划书\n正文"},
  };
  LoadRoom({"a"}, true);
  ProjectFile target;
  target.Path = "plan.md";
  target.Owner = "a";
  for (const auto& c : cases) {
    SharedBoard board;
    BatchResults results;
    // Calls the routing step directly with a fixed target, so neither a model nor a template is
    // involved.
    MemberRunner(room->parts(), Request())
        .routeOutput(Context(), "a", "写计划", *room->parts().members().at("a"), target, c.reply,
                     board, results);
    auto content = ReadFile(d.path() / "rooms/r/workspace/plan.md");
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, c.saved);
    // The caller and the board get this short notice, not the document; the text itself is only in
    // the workspace file.
    EXPECT_EQ(results.results["a"], "《plan》已完成，@master 请查阅。");
    auto entries = board.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Content, "《plan》已完成，@master 请查阅。");
    EXPECT_EQ(entries[0].Type, "draft");
    // This entry is what makes a later buildContext ask the member to extend its document.
    EXPECT_EQ(room->parts().conversation().memberArtifact("a"),
              std::optional<std::string>("plan.md"));
  }
  // The notice is sent with NoStore because its row is written separately; without the flag it
  // would be stored twice. Both cases give the same three lines.
  EXPECT_EQ(Lines({event::kArtifact, event::kTaskDone, event::kAgentMessage}),
            (std::vector<std::string>{
                "artifact|a|plan.md", "task_done|a|写计划",
                "agent_message|a|member|《plan》已完成，@master 请查阅。|nostore",
                "artifact|a|plan.md", "task_done|a|写计划",
                "agent_message|a|member|《plan》已完成，@master 请查阅。|nostore"}));
  auto rows = db->GetMessages("r", 0, 0);
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> got;
  for (const auto& m : *rows)
    got.push_back(m.Role + "|" + m.Content + "|" + m.Filename + "|" + m.PartType);
  // Each run stores an artifact row, a document row and the notice. The title is "plan" in both
  // runs, even when the text has the heading 计划书, so it comes from the file name.
  std::vector<std::string> one = {"artifact|plan|plan.md|text", "member|plan|plan.md|document",
                                  "member|《plan》已完成，@master 请查阅。||text"};
  std::vector<std::string> want = one;
  want.insert(want.end(), one.begin(), one.end());
  // The file is saved a second time under the same name, but the rows are appended, so the full
  // set appears twice.
  EXPECT_EQ(got, want);
}

TEST_F(MemberRunTest, ChatCallRouting) {
  LoadRoom({"a"}, true);
  SharedBoard board;
  BatchResults results;
  // With no target file the content decides. This short reply is passed on as it is and, unlike
  // the file notice, its event may be stored.
  MemberRunner(room->parts(), Request())
      .routeOutput(Context(), "a", "问", *room->parts().members().at("a"), std::nullopt,
                   "这是简短的回答", board, results);
  EXPECT_EQ(results.results["a"], "这是简短的回答");
  EXPECT_EQ(Lines({event::kAgentMessage}),
            std::vector<std::string>{"agent_message|a|member|这是简短的回答"});
  ASSERT_EQ(board.Entries().size(), 1u);
  EXPECT_EQ(board.Entries()[0].Content, "这是简短的回答");

  // A heading followed by a long body is treated as a document even though no file was asked for.
  // Its title is taken from the heading.
  std::string doc = "# 调研报告\n\n" + std::string(400, 'x');
  MemberRunner(room->parts(), Request())
      .routeOutput(Context(), "a", "调研", *room->parts().members().at("a"), std::nullopt, doc,
                   board, results);
  EXPECT_EQ(results.results["a"], "《调研报告》已完成，@master 请查阅。");
  ASSERT_EQ(board.Entries().size(), 2u);
  EXPECT_EQ(board.Entries()[1].Content, "《调研报告》已完成，@master 请查阅。");
  auto rows = db->GetMessages("r", 0, 0);
  ASSERT_TRUE(rows.has_value());
  // The file name is chosen by the runner, so the test only requires that there is one.
  bool documentRow = false;
  for (const auto& m : *rows)
    if (m.PartType == "document" && m.Role == "member" && m.Content == "调研报告")
      documentRow = !m.Filename.empty();
  EXPECT_TRUE(documentRow);
}

// A line that starts with @ and a member's name hands that member a task. The runner starts it in
// a second round, but only if the member had no task in the first.
TEST_F(MemberRunTest, SecondRoundRunsIdleDelegatedMembersOnly) {
  LoadRoom({"a", "b"});
  Script("a", [](const Msgs&, const Tools&, const llm::TokenCallback&) {
    return Text("我的部分好了\n@b 请补充数据");
  });
  Script("b",
         [](const Msgs&, const Tools&, const llm::TokenCallback&) { return Text("数据已补充"); });

  SharedBoard board;
  auto results = MemberRunner(room->parts(), Request()).Run(Context(), {{"a", "写"}}, board, "");
  EXPECT_EQ(results["b"], "数据已补充");
  auto assigns = Lines({event::kTaskAssign});
  // The second assignment comes from "team" instead of the master, and its task is the text after
  // the mention.
  EXPECT_EQ(assigns,
            (std::vector<std::string>{"task_assign|boss|a|写", "task_assign|team|b|请补充数据"}));
  EXPECT_TRUE(room->parts().conversation().memberConvo("b").empty())
      << "the second round records no conversation";
  ASSERT_EQ(board.Entries().size(), 2u);
  EXPECT_EQ(board.Entries()[1].Content, "数据已补充");

  // b already worked in the first round: nobody runs again.
  {
    // Background work from the first run may still report events, so the lists are cleared under
    // the lock.
    std::lock_guard lock(eventsMu);
    events.clear();
    requests.clear();
  }
  SharedBoard board2;
  results =
      MemberRunner(room->parts(), Request()).Run(Context(), {{"a", "写"}, {"b", "查"}}, board2, "");
  EXPECT_EQ(results["b"], "数据已补充");
  // One request means that the mention in a's reply did not start b a second time.
  EXPECT_EQ(Requests("b"), 1u);
  for (const auto& line : Lines({event::kTaskAssign}))
    EXPECT_EQ(line.find("|team|"), std::string::npos) << line;
}

// Checks the two conditions for a challenge round one at a time: first a draft with no member
// allowed to challenge, then a challenger with an empty board. No model is asked in either case.
TEST_F(MemberRunTest, ChallengeRoundNeedsChallengersAndSomethingToReview) {
  LoadRoom({"a", "c"});
  Script("a", [](const Msgs&, const Tools&, const llm::TokenCallback&) { return Text("x"); });
  SharedBoard board;
  board.Add("a", "草稿", "draft");
  MemberRunner(room->parts(), Request()).Challenge(Context(), board, "");  // nobody may challenge
  EXPECT_EQ(Requests("a"), 0u);

  // The first LoadRoom has already written c, and an existing file is kept, so it must be
  // overwritten here before the room is opened again.
  WriteAgent("agents/c", "c", "can_challenge: true\n");
  LoadRoom({"a", "c"});
  Script("c", [](const Msgs&, const Tools&, const llm::TokenCallback&) { return Text("AGREE"); });
  SharedBoard empty;
  MemberRunner(room->parts(), Request()).Challenge(Context(), empty, "");  // nothing to review
  EXPECT_EQ(Requests("c"), 0u);
}

TEST_F(MemberRunTest, ChallengeRoundRepliesConcurrent) {
  WriteAgent("agents/c1", "c1", "can_challenge: true\n");
  WriteAgent("agents/c2", "c2", "can_challenge: true\n");
  LoadRoom({"a", "c1", "c2"}, true);
  auto streamed = [](std::vector<std::string> tokens) {
    // The tokens are captured by value because this function outlives the call that creates it.
    // The pieces are streamed one by one, and the joined text is the reply.
    return [tokens](const Msgs&, const Tools&, const llm::TokenCallback& onToken) {
      std::string all;
      for (const auto& t : tokens) {
        if (onToken) onToken(t);
        all += t;
      }
      return Text(all);
    };
  };
  Script("c1", streamed({"AG", "REE"}));
  // The marker is on the second line and in the second token, so it has to be found in the whole
  // reply and not just at its start.
  Script("c2", streamed({"整体不错。\n", "CHALLENGE:第二章太短"}));
  SharedBoard board;
  board.Add("a", "草稿", "draft");
  // Taken before the round, since c2's objection is added to the board later and would no longer
  // match the prompt that was sent.
  const std::string boardText = board.ToContext();
  MemberRunner(room->parts(), Request()).Challenge(Context(), board, "<skills/>");

  auto entries = board.Entries();
  // Only the objection joins the draft on the board; the agreement of c1 leaves no entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].Author, "c2");
  EXPECT_EQ(entries[1].Type, "challenge");
  EXPECT_EQ(entries[1].Content, "整体不错。\nCHALLENGE:第二章太短");

  ASSERT_EQ(Requests("c1"), 1u);
  const Msgs& req = requests["c1"][0].first;
  ASSERT_EQ(req.size(), 2u);
  // The instruction stands after the complete system prompt, not inside the context that
  // BuildSystemPrompt receives.
  EXPECT_EQ(req[0].content,
            room->parts().members().at("c1")->BuildSystemPrompt(
                room->parts().buildTeamXML() + "\n\n" + boardText + "\n\n<skills/>") +
                std::string(kChallengeInstruction));
  EXPECT_EQ(req[1].role, "user");
  EXPECT_EQ(req[1].content, "请审阅 workspace 中的文档并给出你的专业反馈。");
  // Challengers are offered no tools; they judge by the text they are given.
  EXPECT_TRUE(requests["c1"][0].second.empty());

  std::vector<std::string> c1Lines;
  for (const auto& line : Lines({event::kAgentMessage}))
    if (line.starts_with("agent_message|c1|")) c1Lines.push_back(line);
  EXPECT_EQ(c1Lines, (std::vector<std::string>{"agent_message|c1|challenge|AG|streaming",
                                               "agent_message|c1|challenge|REE|streaming",
                                               "agent_message|c1|challenge|nostore"}));

  auto rows = db->GetMessages("r", 0, 0);
  ASSERT_TRUE(rows.has_value());
  // Keyed by agent, so it does not matter which challenger finishes first. Both replies are stored
  // in full, the agreement as well.
  std::map<std::string, std::string> challengeRows;
  for (const auto& m : *rows)
    if (m.Role == "challenge") challengeRows[m.Agent] = m.Content;
  EXPECT_EQ(challengeRows, (std::map<std::string, std::string>{
                               {"c1", "AGREE"}, {"c2", "整体不错。\nCHALLENGE:第二章太短"}}));
}

}  // namespace
}  // namespace orv::room
