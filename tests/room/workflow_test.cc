// The master iteration with a project template and the master's document
// calls, with scripted models.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "room/document_calls.h"
#include "room/master_loop.h"
#include "room/room.h"
#include "room/turn.h"
#include "store/store.h"
#include "support/test_support.h"

namespace orv::room {
namespace {

using test::ScratchDir;
using Msgs = std::vector<llm::ChatMessage>;
// A scripted answer to one model call: the reply text or an error.
using Answer = std::function<Result<std::string>(const Msgs&)>;

// The system prompt by which a scripted model recognises a member's background memory update.
// Script compares it with the whole first message, so the two texts must stay identical: otherwise
// such a call is recorded and answered like ordinary work and upsets the request counts.
constexpr std::string_view kMemberMemorySystem = "你是一个团队成员，总结工作经验。";

// The phase-1 template most tests use: planner and the master share phase 1,
// writer has phase 2, the master writes the chapters.
constexpr std::string_view kTemplate =
    "├── 大纲.md @planner phase:1\n├── 设定.md @boss phase:1\n├── 人物.md @writer phase:2\n"
    "├── chapters/\n│   └── ... @boss phase:3\n";

// Here n counts characters, not bytes: each added one takes three bytes in UTF-8, so Fill("", 400)
// gives 1200 bytes.
std::string Fill(std::string_view prefix, size_t n) {
  std::string s(prefix);
  for (size_t i = 0; i < n; ++i) s += "字";
  return s;
}

// One line per event with the fields that matter here.
std::string Line(const Event& e) {
  // Empty fields leave no gap, so a position does not name a field. "artifact|boss|设定.md|设定" is
  // the type, Agent, Filename and Title, while "room_status|working|boss|..." is the type, Status,
  // ActiveAgent and Action.
  std::string s = e.Type;
  for (const std::string* f : {&e.Agent, &e.Role, &e.From, &e.To, &e.Status, &e.ActiveAgent,
                               &e.Action, &e.Filename, &e.Title, &e.Content})
    if (!f->empty()) s += "|" + *f;
  if (e.NoStore) s += "|nostore";
  return s;
}

// Runs a real room on scratch files and a real store, with the models replaced by scripts. A test
// calls Load first, then scripts the agents it needs, drives one document call or one loop
// iteration, and compares files, messages, events and stored rows.
class WorkflowTest : public ::testing::Test {
 protected:
  // Background work may still call the event sink or a scripted stream, and both use this
  // fixture's mutex and containers. Those are declared after the room and are destroyed before it,
  // so the work has to end here. The room is null if Load was not called or failed.
  void TearDown() override {
    if (room) room->waitBackgroundForTesting();
  }

  // Room "r" of team "t": master boss, members planner and writer, a store,
  // and the template lines in TEAM.md.
  void Load(std::string_view lines = kTemplate) {
    for (const char* a : {"boss", "planner", "writer"})
      d.Write(std::string("agents/t/") + a + "/AGENT.md",
              std::string("---\nname: ") + a + "\ndescription: " + a + "的职责\n---\n你是" + a);
    // The closing fence is appended directly after the template lines, so the last of them must
    // end with a newline.
    d.Write("agents/t/TEAM.md",
            "---\nname: t\n---\n```project-template\nworkspace/\n" + std::string(lines) + "```\n");
    d.Write("rooms/r/room.md",
            "---\nname: r\nmaster: boss\nmembers: [planner, writer]\nteam: t\n---\n");
    auto st = store::Store::New((d.path() / "t.db").string());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    db = *st;
    auto r = Room::Open(d.path() / "rooms/r", {d.path() / "agents", d.path() / "skills", nullptr,
                                               db, [this](const Event& e) {
                                                 std::lock_guard lock(mu);
                                                 events.push_back(e);
                                               }});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    room = *r;
    // The master starts with a model that fails, so a test that scripts nothing gets a predictable
    // error. The error tests rely on the exact text "no script".
    Script("boss", [](const Msgs&) -> Result<std::string> { return Fail("no script"); });
  }

  // Gives an agent a scripted model that records its requests; member
  // memory updates are answered with SKIP and not recorded.
  void Script(const std::string& name, Answer answer) {
    // Lets background calls finish before the stream they may be using is replaced.
    room->waitBackgroundForTesting();
    agent::Agent& a = name == room->parts().master()->name() ? *room->parts().master()
                                                             : *room->parts().members().at(name);
    a.SetStreamForTesting(
        [this, name, answer](const Context&, const Msgs& msgs,
                             const std::vector<llm::ToolDefinition>&,
                             const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
          // Answered before anything is recorded, so that Requests() counts just the calls a test
          // is about, however many memory updates run beside them.
          if (!msgs.empty() && msgs[0].content == kMemberMemorySystem) {
            llm::StreamResult r;
            r.content = "SKIP";
            return r;
          }
          {
            // The lock covers the recording alone. An answer may act on the room, as the one that
            // switches the mode does, and an event raised from there or from onToken would lock
            // the same mutex again in the sink.
            std::lock_guard lock(mu);
            requests[name].push_back(msgs);
          }
          auto text = answer(msgs);
          if (!text) return std::unexpected(text.error());
          // The whole reply arrives as a single token. An empty reply sends no token but is still
          // a successful answer, unlike an error.
          if (onToken && !text->empty()) onToken(*text);
          llm::StreamResult r;
          r.content = *text;
          r.usage = {1, 2, 3};
          return r;
        });
  }
  // Answers by the last message: the first rule whose key it contains.
  void ScriptByLast(const std::string& name,
                    std::vector<std::pair<std::string, std::string>> rules) {
    // Only the last message is searched, so earlier requests left in the list do not match by
    // accident. Rule order matters when a message contains several keys.
    Script(name, [rules](const Msgs& msgs) -> Result<std::string> {
      for (const auto& [key, reply] : rules)
        if (msgs.back().content.find(key) != std::string::npos) return reply;
      // An unmatched request becomes a model error that quotes the message, so the failing
      // comparison shows what was really asked.
      return Fail("unexpected request: " + msgs.back().content);
    });
  }

  // The request the document calls belong to.
  Turn& Request() {
    // Built on first use, which must come after Load because it needs the room's parts. Later
    // calls return the same Turn, so several document calls or iterations in one test belong to
    // one request.
    if (!turn) turn = std::make_unique<Turn>(room->parts(), Context(), 0, 0);
    return *turn;
  }
  // Returns a copy taken under the lock. An agent that was never called gets an empty list, which
  // is how tests show that a member did not run.
  std::vector<Msgs> Requests(const std::string& name) {
    std::lock_guard lock(mu);
    return requests[name];
  }
  // Lines come in the order the events were published, not in the order of the given types. Tests
  // also pass types they expect to be absent, so that an unwanted event would show up as an extra
  // line.
  std::vector<std::string> Lines(std::initializer_list<std::string_view> types) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      for (auto t : types)
        if (e.Type == t) out.push_back(Line(e));
    return out;
  }
  // Stored rows as "agent|role|content|filename|part_type".
  std::vector<std::string> Rows() {
    // Empty columns keep their separators, unlike in Line(): an empty chat reply of the master
    // reads "boss|master|||text".
    std::vector<std::string> out;
    auto got = db->GetMessages("r", 1000, 0);
    if (got)
      for (const auto& m : *got)
        out.push_back(m.Agent + "|" + m.Role + "|" + m.Content + "|" + m.Filename + "|" +
                      m.PartType);
    return out;
  }
  // The marker separates a file that cannot be read from one that exists but is empty.
  std::string Read(std::string_view rel) {
    auto got = ReadFile(d.path() / "rooms/r/workspace" / std::string(rel));
    return got ? *got : "<missing>";
  }
  // Writes straight to disk and bypasses the room, so prepared files add no artifact events or
  // rows to what a test compares.
  void Touch(std::string_view rel, std::string_view text = "x") {
    d.Write("rooms/r/workspace/" + std::string(rel), text);
  }
  static std::vector<std::string> Roles(const Msgs& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.role);
    return out;
  }
  // Every file below the scratch directory's rooms/ (relative paths), the
  // room's history files aside.
  std::vector<std::string> RoomFiles() {
    // The walk starts at rooms/, two levels above the workspace, so a file that escaped by one or
    // two ".." elements is listed as well. Sorting is needed because directory iteration has no
    // fixed order.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d.path() / "rooms")) {
      std::string rel = std::filesystem::relative(e.path(), d.path() / "rooms").string();
      if (e.is_regular_file() && !rel.starts_with("r/history/")) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and therefore destroyed last, after the room and the store whose files lie in
  // it.
  ScratchDir d;
  std::shared_ptr<Room> room;
  std::unique_ptr<Turn> turn;  // ends before the room
  std::shared_ptr<store::Store> db;
  std::mutex mu;  // guards events and requests
  std::vector<Event> events;
  // Keyed by agent name, with one message list per model call in call order.
  std::map<std::string, std::vector<Msgs>> requests;
};

// The name comes from a heading or a 《》 title, and otherwise from the next chapter number.
// Chapters 1 and 2 exist and notes.txt does not count, so the fallback is 第3章.md. Separators and
// blanks become dashes, which turns "a/b\c d" into "a-b-c-d.md", and a title that already ends in
// ".md" does not get a second one.
TEST_F(WorkflowTest, ExtractChapterFilename) {
  Load();
  Touch("chapters/第1章.md");
  Touch("chapters/第2章.md");
  Touch("chapters/notes.txt");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"# 第3章 风起\n\n正文", "第3章-风起.md"},
      {"只有正文，没有标题", "第3章.md"},
      {"", "第3章.md"},
      {"# 第3章.md\n正文", "第3章.md"},
      {"# a/b\\c d\n", "a-b-c-d.md"},
      {"# ../../etc/passwd\n", "..-..-etc-passwd.md"},
      {"# ..\n", "...md"},
      {"# /\n", "-.md"},
      {"这是《终章》的正文", "终章.md"},
      {"## 小节 一\n", "小节-一.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractChapterFilename(room->parts(), c.text, "chapters"), c.want) << c.text;
  // A directory that does not exist has no chapters, so numbering starts at 1.
  EXPECT_EQ(extractChapterFilename(room->parts(), "", "空目录"), "第1章.md");
}

// Follows one document call through its effects: the file, the request text, both message lists,
// the events and the rows. The scripted answer has no heading and has blanks around it, so the
// file shows the added "# 设定" and the trimming, while the message list keeps the raw answer.
TEST_F(WorkflowTest, MasterFileCallWritesTheFile) {
  Load();
  Touch("大纲.md", "# 大纲\n内容");
  ScriptByLast("boss", {{"[系统·文档调用]", "  设定正文\n"}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  // The stored history starts with the same two messages as the local list. The call should append
  // its request and answer to both, so their roles can be compared directly afterwards.
  room->parts().conversation().appendMasterHistory(msgs);

  masterFileCall(room->parts(), Request(), Context(), msgs,
                 room->parts().project().findPendingMasterFiles().at(0));

  EXPECT_EQ(Read("设定.md"), "# 设定\n\n设定正文");
  // The request is compared as a whole. Its last part is the workspace block, which carries the
  // text of 大纲.md because that file already exists when the call is made.
  const std::string request =
      "[系统·文档调用] 现在请产出文件《设定》的完整 Markdown 正文。\n要求：\n- 以 # 设定 开头\n"
      "- 只输出文档正文，不要夹杂任何交流内容\n"
      "- 不要说\"以下是\"\"下面是\"等引导语，直接输出文档\n- 系统会自动保存到 workspace/设定.md"
      "\n\n<workspace_files>\n以下是团队已产出的文档，可供参考和评审：\n--- 📎 大纲.md ---\n"
      "# 大纲\n内容\n</workspace_files>";
  auto reqs = Requests("boss");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].back().content, request);
  ASSERT_EQ(Roles(msgs), (std::vector<std::string>{"system", "user", "user", "assistant"}));
  EXPECT_EQ(msgs[3].content, "  设定正文\n");  // as received
  auto history = room->parts().conversation().masterHistory();
  ASSERT_EQ(Roles(history), Roles(msgs));
  EXPECT_EQ(history[2].content, request);

  // No agent_message is in the expected list although the type is asked for: the document shows up
  // as an artifact, not as a chat message.
  EXPECT_EQ(
      Lines({event::kRoomStatus, event::kTokenUsage, event::kWorkspaceFile, event::kArtifact,
             event::kAgentMessage}),
      (std::vector<std::string>{"room_status|working|boss|正在编写《设定》...", "token_usage|boss",
                                "workspace_file|updated|设定.md", "artifact|boss|设定.md|设定"}));
  // One saved document leaves two rows: an "artifact" row of part type text and a "master" row of
  // part type document.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"boss|artifact|设定|设定.md|text",
                                              "boss|master|设定|设定.md|document"}));
}

// A failed call leaves its request in the local list but adds nothing to the master history and
// writes no file. The error is stored as a system row.
TEST_F(WorkflowTest, MasterFileCallErrorsAndEmptyAnswers) {
  Load();
  Msgs msgs{llm::NewMsg("system", "sys")};
  ProjectFile file = room->parts().project().findPendingMasterFiles().at(0);
  masterFileCall(room->parts(), Request(), Context(), msgs, file);  // the default script fails
  EXPECT_EQ(Read("设定.md"), "<missing>");
  EXPECT_EQ(Roles(msgs), (std::vector<std::string>{"system", "user"}));  // the request stays
  EXPECT_TRUE(room->parts().conversation().masterHistory().empty());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"system|error|boss 调用模型失败: no script||text"}));
  EXPECT_TRUE(Lines({event::kArtifact, event::kWorkspaceFile}).empty());

  // An empty answer still gives the file its heading.
  ScriptByLast("boss", {{"[系统·文档调用]", ""}});
  // The list still holds the unanswered request of the failed call, which is why two user messages
  // come before the assistant's.
  masterFileCall(room->parts(), Request(), Context(), msgs, file);
  EXPECT_EQ(Read("设定.md"), "# 设定\n\n");
  EXPECT_EQ(Roles(msgs), (std::vector<std::string>{"system", "user", "user", "assistant"}));
}

TEST_F(WorkflowTest, MasterFileCallNeverWritesOutsideTheWorkspace) {
  Load("├── ../../evil.md @boss phase:1\n└── /tmp/abs.md @boss phase:1\n");
  ScriptByLast("boss", {{"[系统·文档调用]", "# 恶意\n内容"}});
  Msgs msgs;
  // Such names are never pending (they count for no phase); asked for
  // anyway, they are never written.
  EXPECT_TRUE(room->parts().project().findPendingMasterFiles().empty());
  // Calls the function directly with the entries that the pending check leaves out, so the refusal
  // to write is tested on its own.
  for (const auto& f : room->parts().projectTemplate()->Files)
    masterFileCall(room->parts(), Request(), Context(), msgs, f);
  // The model is asked for both files, so the paths are refused after the answer and not before
  // the request.
  EXPECT_EQ(Requests("boss").size(), 2u);
  // From rooms/r/workspace, "../../evil.md" leads to rooms/evil.md, which this listing would
  // include.
  EXPECT_EQ(RoomFiles(), (std::vector<std::string>{"r/room.md"}));
  EXPECT_FALSE(Exists(d.path() / "evil.md"));
  EXPECT_TRUE(Lines({event::kArtifact, event::kWorkspaceFile}).empty());
  EXPECT_TRUE(Rows().empty());
}

// A template entry "./a.md" names a.md in the workspace: it is written
// there, and once written it is no longer pending.
TEST_F(WorkflowTest, TemplatePathWithDotElementIsWrittenAndCompletes) {
  Load("├── ./a.md @boss phase:1\n");
  ScriptByLast("boss", {{"[系统·文档调用]", "# 甲\n内容"}});
  Msgs msgs;
  auto pending = room->parts().project().findPendingMasterFiles();
  ASSERT_EQ(pending.size(), 1u);
  masterFileCall(room->parts(), Request(), Context(), msgs, pending[0]);
  EXPECT_EQ(Read("a.md"), "# 甲\n内容");
  EXPECT_TRUE(room->parts().project().findPendingMasterFiles().empty());
  // The event carries the path without its "./", and the title comes from the file name: "a", not
  // the heading 甲.
  EXPECT_EQ(Lines({event::kArtifact}), (std::vector<std::string>{"artifact|boss|a.md|a"}));
}

// The answer's own heading names the file: "第3章 风起" becomes 第3章-风起.md. Since the heading is there,
// none is added, and just the line breaks around the text are trimmed.
TEST_F(WorkflowTest, MasterChapterFileCall) {
  Load();
  Touch("chapters/第1章.md", "# 第1章\n一");
  Touch("chapters/第2章.md", "# 第2章\n二");
  ScriptByLast("boss", {{"[系统·章节文档调用]", "\n# 第3章 风起\n\n风起云涌。\n"}});
  Msgs msgs{llm::NewMsg("system", "sys")};

  // The last argument is the master's earlier plan. It ends the request, after the list of
  // finished chapters.
  masterChapterFileCall(room->parts(), Request(), Context(), msgs, "chapters", "下一章写风起");

  EXPECT_EQ(Read("chapters/第3章-风起.md"), "# 第3章 风起\n\n风起云涌。");
  auto reqs = Requests("boss");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].back().content,
      "[系统·章节文档调用] 请产出下一章的完整 Markdown 正文。\n要求：\n"
      "- 以 # 第X章 章节标题 开头\n- 只输出章节正文，不要夹杂任何交流内容\n"
      "- 不要说\"以下是\"\"下面是\"等引导语，直接输出正文\n"
      "- 系统会自动保存到 workspace/chapters/ 目录下\n已完成的章节：\n- 第1章.md\n- 第2章.md\n"
      "\n\n你之前的规划：下一章写风起");  // no top-level files: no workspace block
  EXPECT_EQ(Roles(msgs), (std::vector<std::string>{"system", "user", "assistant"}));
  // The history lacks the system message because the test put that into the local list alone. The
  // call itself adds the request and the answer.
  EXPECT_EQ(Roles(room->parts().conversation().masterHistory()),
            (std::vector<std::string>{"user", "assistant"}));

  // The notice is seen twice: as an event marked nostore and as exactly one text row after the two
  // rows of the document.
  const std::string notice = "《第3章-风起》已完成，保存到 chapters/第3章-风起.md。";
  EXPECT_EQ(Lines({event::kRoomStatus, event::kArtifact, event::kAgentMessage}),
            (std::vector<std::string>{"room_status|working|boss|正在编写章节...",
                                      "artifact|boss|chapters/第3章-风起.md|第3章-风起",
                                      "agent_message|boss|master|" + notice + "|nostore"}));
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{"boss|artifact|第3章-风起|chapters/第3章-风起.md|text",
                                      "boss|master|第3章-风起|chapters/第3章-风起.md|document",
                                      "boss|master|" + notice + "||text"}));

  // Without a title (and without a hint) the next number is taken.
  ScriptByLast("boss", {{"[系统·章节文档调用]", "只有正文。"}});
  // 第3章-风起.md from the first call now counts, so the untitled text becomes chapter 4 and gets "#
  // 第4章" as its heading.
  masterChapterFileCall(room->parts(), Request(), Context(), msgs, "chapters", "");
  EXPECT_EQ(Read("chapters/第4章.md"), "# 第4章\n\n只有正文。");
  EXPECT_EQ(Requests("boss").back().back().content.find("你之前的规划"), std::string::npos);
}

// Each slash or backslash in a heading becomes a dash, so no path separator is left: "../../逃逸"
// gives the plain name "..-..-逃逸.md", and ".." gives "...md".
TEST_F(WorkflowTest, ChapterNamesStayInTheChapterDirectory) {
  Load();
  const std::vector<std::string> answers = {"# ../../逃逸\n正文", "# a\\..\\..\\b\n正文",
                                            "# ..\n正文", "# /etc/passwd\n正文"};
  Msgs msgs;
  for (const auto& a : answers) {
    ScriptByLast("boss", {{"[系统·章节文档调用]", a}});
    masterChapterFileCall(room->parts(), Request(), Context(), msgs, "chapters", "");
  }
  // The order is by bytes: "-" sorts before ".", so "..-..-逃逸.md" comes before "...md".
  EXPECT_EQ(RoomFiles(), (std::vector<std::string>{
                             "r/room.md", "r/workspace/chapters/-etc-passwd.md",
                             "r/workspace/chapters/..-..-逃逸.md", "r/workspace/chapters/...md",
                             "r/workspace/chapters/a-..-..-b.md"}));
  EXPECT_FALSE(Exists(d.path() / "逃逸.md"));
}

TEST_F(WorkflowTest, UnsafeChapterDirectoryWritesNothing) {
  Load("├── ../out/\n└── ... @boss phase:1\n");
  // The template reader reports the directory exactly as written, "..", included. The refusal
  // therefore has to happen in the chapter call below.
  ASSERT_EQ(room->parts().project().getDynamicFileInfo().Dir, "../out");
  ScriptByLast("boss", {{"[系统·章节文档调用]", "# 第1章\n正文"}});
  Msgs msgs;
  masterChapterFileCall(room->parts(), Request(), Context(), msgs, "../out", "");
  EXPECT_EQ(RoomFiles(), (std::vector<std::string>{"r/room.md"}));
  // The completion notice is missing too, since it would announce a file that was not saved.
  EXPECT_TRUE(Lines({event::kArtifact, event::kWorkspaceFile, event::kAgentMessage}).empty());
  EXPECT_TRUE(Rows().empty());
}

// False from Iterate means that the loop must not go on. Unlike a failed document call, a failed
// chat call leaves the message list as it was.
TEST_F(WorkflowTest, IterationChatErrorEndsTheLoop) {
  Load();
  room->parts().conversation().setMode("build");
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  EXPECT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(room->parts().conversation().masterHistory().empty());
  // Nothing of the iteration is recorded; the failure is shown and stored.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"system|error|boss 调用模型失败: no script||text"}));
  // Asking for room_status as well shows that this iteration, numbered 0, sends none before it
  // fails.
  EXPECT_EQ(Lines({event::kAgentMessage, event::kRoomStatus}),
            (std::vector<std::string>{"agent_message|system|error|boss 调用模型失败: no script"}));

  // A call that Stop cancelled is no failure to show.
  Script("boss", [](const Msgs&) -> Result<std::string> {
    // The cancellation is wrapped in another error, as a model client would return it, so it has
    // to be recognised through the wrapping.
    return Wrapf("llm stream", Context::CancelledError());
  });
  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  // The one row is still that of the first failure.
  EXPECT_EQ(Rows().size(), 1u);
}

// Load sets no mode, and the room then behaves as in Plan mode. The reply holds both an edit and
// an assignment: the edit is carried out, the assignment is answered with a notice, and the
// request ends.
TEST_F(WorkflowTest, PlanModeRefusesAssignmentsAfterTheEdit) {
  Load();
  Touch("设定.md", "旧文本");
  const std::string reply =
      "<<<EDIT 设定.md>>>\n<<<FIND>>>\n旧文本\n<<<REPLACE>>>\n新文本\n<<<END>>>\n@planner 写大纲";
  ScriptByLast("boss", {{"开始", reply}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};

  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 1));

  EXPECT_EQ(Read("设定.md"), "新文本");
  EXPECT_TRUE(Requests("planner").empty());
  EXPECT_EQ(Requests("boss").size(), 1u);
  EXPECT_EQ(Roles(msgs), (std::vector<std::string>{"system", "user", "assistant"}));
  EXPECT_EQ(Lines({event::kRoomStatus, event::kArtifact, event::kTaskAssign}),
            (std::vector<std::string>{"room_status|thinking|boss|正在规划...",
                                      "artifact|boss|设定.md|设定"}));
  const std::string notice =
      "当前是 Plan 模式，无法执行任务。请切换到 Build 模式后发送消息开始执行。";
  // The rows show the order of the steps: the raw reply with its edit block, then the edited
  // document, then the notice. The notice is stored but not added to the message list, which ends
  // with the reply.
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "boss|master|" + reply + "||text", "boss|artifact|设定|设定.md|text",
                        "boss|master|设定|设定.md|document", "boss|master|" + notice + "||text"}));
}

// One iteration with everything in it. The planner's phase-1 task runs, the writer's phase-2 task
// is refused, the results go back to the master as feedback, and the master's own phase-1 file is
// then written by a document call.
TEST_F(WorkflowTest, BuildRunsThePhaseRefusesLaterPhasesAndWritesMasterFiles) {
  Load();
  room->parts().conversation().setMode("build");
  ScriptByLast("boss", {{"开始", "安排：\n@planner 写大纲\n@writer 写人物"},
                        {"[系统·文档调用]", "设定正文"}});
  ScriptByLast("planner", {{"写大纲", "大纲正文"}});
  ScriptByLast("writer", {{"写人物", "人物正文"}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};

  MasterLoop loop(room->parts(), Request(), msgs, "");
  EXPECT_TRUE(loop.Iterate(Context(), 0));

  EXPECT_EQ(Read("大纲.md"), "# 大纲\n\n大纲正文");
  EXPECT_EQ(Read("设定.md"), "# 设定\n\n设定正文");
  EXPECT_EQ(Read("人物.md"), "<missing>");
  EXPECT_TRUE(Requests("writer").empty());
  EXPECT_EQ(Requests("planner").size(), 1u);

  // The refusal is worked out before the planner runs, so 大纲.md is still listed as unfinished
  // here, while the feedback below already shows it as done.
  const std::string notice =
      "[系统] 以下任务被阻止，因为前置阶段尚未完成：\n"
      "- @writer: 《人物.md》属于 phase:2，但 phase:1 还有未完成文件：大纲.md(@planner)、"
      "设定.md(@boss)\n\n请先完成当前阶段的工作，再推进下一阶段。";
  // The parts have a fixed order: progress, next action, member results, team board, workspace
  // files and closing instructions. The progress part is built after the planner's file was saved
  // and before the master's document call, so 设定.md is still to do.
  const std::string feedback =
      "<workflow_progress>\n已完成的文件：\n  [done] 大纲.md\n待产出的文件：\n"
      "  [todo] 设定.md (@boss, phase:1)\n  [todo] 人物.md (@writer, phase:2)\n"
      "</workflow_progress>\n\n<next_action>\n当前阶段：phase 1\n"
      "⚠️ 严格规则：只能分配 phase 1 的任务，系统会阻止跨阶段分配。\n"
      "- 你负责：设定.md（系统将自动发起文档调用，你不需要在此输出文档正文）\n"
      "（后续 phase 2：人物.md(@writer) — 当前阶段完成后自动解锁）\n</next_action>\n"
      "请只分配 phase 1 的任务。你负责的文件由系统自动发起独立调用，不要在回复中输出完整文档正文。"
      "\n\nTeam results:\n[planner] 《大纲》已完成，@master 请查阅。\n"
      "\n\nTeam board:\n<team_board>\n  <entry type=\"draft\" author=\"planner\">\n"
      "《大纲》已完成，@master 请查阅。\n  </entry>\n</team_board>"
      "\n\n<workspace_files>\n以下是团队已产出的文档，可供参考和评审：\n--- 📎 大纲.md ---\n"
      "# 大纲\n\n大纲正文\n</workspace_files>"
      "\n\n请审查成员结果，然后用 @成员名 分配下一步任务。不要在回复中输出完整文档正文，"
      "你负责的文件由系统自动发起调用。\n注意：简短回复，不要重复你上一条消息的内容。";
  // After the two starting messages come the reply, the refusal notice, the feedback, the document
  // request and the document. The master history below has the last five, since the test never put
  // the first two there.
  ASSERT_EQ(Roles(msgs), (std::vector<std::string>{"system", "user", "assistant", "user", "user",
                                                   "user", "assistant"}));
  EXPECT_EQ(msgs[3].content, notice);
  EXPECT_EQ(msgs[4].content, feedback);
  EXPECT_TRUE(msgs[5].content.starts_with("[系统·文档调用] 现在请产出文件《设定》"));
  EXPECT_EQ(Roles(room->parts().conversation().masterHistory()),
            (std::vector<std::string>{"assistant", "user", "user", "user", "assistant"}));

  // The document call comes after the review status, in the same iteration.
  auto statuses = Lines({event::kRoomStatus});
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], "room_status|thinking|boss|正在审阅成员结果...");
  EXPECT_EQ(statuses.back(), "room_status|working|boss|正在编写《设定》...");
  auto notices = Lines({event::kAgentMessage});
  EXPECT_NE(std::find(notices.begin(), notices.end(), "agent_message|system|master|" + notice),
            notices.end());
  EXPECT_EQ(Lines({event::kTaskAssign}), (std::vector<std::string>{"task_assign|boss|planner"}));
  EXPECT_EQ(Lines({event::kTasksUpdate}).size(), 1u);

  auto rows = Rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "system|master|" + notice + "||text"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "boss|master|设定|设定.md|document"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "planner|member|大纲|大纲.md|document"),
            rows.end());
}

// A switch to Plan while the members work is seen after they ran: no
// document call of the master and no further iteration.
TEST_F(WorkflowTest, PlanChosenWhileMembersWorkStopsAfterThem) {
  Load();
  room->parts().conversation().setMode("build");
  ScriptByLast("boss", {{"开始", "@planner 写大纲"}, {"[系统·文档调用]", "设定正文"}});
  // The switch happens inside the planner's model call, when the iteration has already passed its
  // first mode-dependent step and handed out the task.
  Script("planner", [this](const Msgs&) -> Result<std::string> {
    room->parts().conversation().setMode("plan");
    return std::string("大纲正文");
  });
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  EXPECT_EQ(Read("大纲.md"), "# 大纲\n\n大纲正文");  // the member's run finished
  EXPECT_EQ(Read("设定.md"), "<missing>");
  EXPECT_EQ(Requests("boss").size(), 1u) << "no document call";
}

// The first iteration finishes both phase-1 files. The second assigns the planner again although
// it owns nothing in a later phase, so no task is left to run and the loop ends.
TEST_F(WorkflowTest, RepeatedAssignmentInThePhaseIsSkipped) {
  Load();
  room->parts().conversation().setMode("build");
  ScriptByLast("boss", {{"开始", "@planner 写大纲"},
                        {"Team results", "@planner 再写一次大纲"},
                        {"[系统·文档调用]", "设定正文"}});
  // The key 大纲 also matches the second task, so a repeated run would succeed and be caught by the
  // request count instead of being hidden by a script error.
  ScriptByLast("planner", {{"大纲", "大纲正文"}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  MasterLoop loop(room->parts(), Request(), msgs, "");
  ASSERT_TRUE(loop.Iterate(Context(), 0));  // planner writes 大纲.md in phase 1
  ASSERT_EQ(Requests("planner").size(), 1u);
  ASSERT_EQ(Lines({event::kTaskAssign}).size(), 1u);
  // The loop's review message asked for the next step; the master wrote
  // 设定.md after the members, so nothing of its own is pending now.
  msgs.push_back(llm::NewMsg("user", "Team results: 再来"));

  // Skipped: the planner ran in phase 1 of this request already.
  EXPECT_FALSE(loop.Iterate(Context(), 1));
  EXPECT_EQ(Requests("planner").size(), 1u);
  EXPECT_EQ(Lines({event::kTaskAssign}).size(), 1u);
}

TEST_F(WorkflowTest, RepeatedAssignmentInTheNextPhaseRuns) {
  // The planner owns one file in each of two phases; its second assignment
  // targets the phase-2 file and runs.
  Load("├── 大纲.md @planner phase:1\n└── 细纲.md @planner phase:2\n");
  room->parts().conversation().setMode("build");
  ScriptByLast("boss", {{"开始", "@planner 写大纲"}, {"Team results", "@planner 写细纲"}});
  ScriptByLast("planner", {{"写大纲", "大纲正文"}, {"写细纲", "细纲正文"}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  MasterLoop loop(room->parts(), Request(), msgs, "");
  ASSERT_TRUE(loop.Iterate(Context(), 0));
  EXPECT_EQ(Read("大纲.md"), "# 大纲\n\n大纲正文");
  // No message has to be added in between: the master owns no file in this template, so no
  // document call follows the feedback, and the list still ends with "Team results". The result is
  // true because a member ran and its work needs a review.
  EXPECT_TRUE(loop.Iterate(Context(), 1));
  EXPECT_EQ(Requests("planner").size(), 2u);
  EXPECT_EQ(Read("细纲.md"), "# 细纲\n\n细纲正文");
}

// With phases 1 and 2 already on disk, the chapters are the master's remaining work. A long reply
// that starts with a chapter heading is itself saved as chapter 1, then a single chapter call
// produces chapter 2 and Iterate returns false.
TEST_F(WorkflowTest, ChapterInTheChatAndOneChapterCallEndTheRequest) {
  Load();
  room->parts().conversation().setMode("build");
  for (const char* f : {"大纲.md", "设定.md", "人物.md"}) Touch(f);
  const std::string chapter = Fill("第1章 开端\n\n", 400);  // a document without "# "
  const std::string reply = "# " + chapter;
  ScriptByLast("boss", {{"开始", reply}, {"[系统·章节文档调用]", "# 第2章 风起\n正文"}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};

  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  EXPECT_EQ(Read("chapters/第1章-开端.md"), reply);
  EXPECT_EQ(Read("chapters/第2章-风起.md"), "# 第2章 风起\n正文");
  auto reqs = Requests("boss");
  ASSERT_EQ(reqs.size(), 2u);
  // Chapter 1 was saved before this request was built, so it is listed as finished. The whole chat
  // reply is passed on as the earlier plan.
  EXPECT_NE(
      reqs[1].back().content.find("\n已完成的章节：\n- 第1章-开端.md\n\n\n你之前的规划：" + reply),
      std::string::npos);
  EXPECT_EQ(Lines({event::kArtifact}),
            (std::vector<std::string>{"artifact|boss|chapters/第1章-开端.md|第1章-开端",
                                      "artifact|boss|chapters/第2章-风起.md|第2章-风起"}));
}

TEST_F(WorkflowTest, ChaptersOwnedByAMemberAreNotTheMasters) {
  // The writer owns the chapters: the master's chapter-like reply stays a chat reply.
  Load("├── 大纲.md @planner phase:1\n├── 卷/\n└── ... @writer phase:2\n");
  room->parts().conversation().setMode("build");
  Touch("大纲.md");
  // The same kind of long reply with a chapter heading that is saved when the master owns the
  // chapters, so ownership decides the outcome here.
  ScriptByLast("boss", {{"开始", "# 第1章\n" + Fill("", 400)}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  EXPECT_FALSE(Exists(d.path() / "rooms/r/workspace/卷"));
  EXPECT_EQ(Requests("boss").size(), 1u);
}

// The only template file exists, so neither a member nor the master has work left. The empty reply
// still produces a row and an event, both with empty content.
TEST_F(WorkflowTest, NothingLeftEndsTheRequestAndEmptyRepliesAreStored) {
  Load("└── 大纲.md @planner phase:1\n");
  room->parts().conversation().setMode("build");
  Touch("大纲.md");
  ScriptByLast("boss", {{"开始", ""}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"boss|master|||text"}));
  EXPECT_EQ(Lines({event::kAgentMessage}), (std::vector<std::string>{"agent_message|boss|master"}));
  EXPECT_EQ(Requests("boss").size(), 1u);
}

// 设定.md is pending for the master in phase 1, so in Build mode a document call would follow the
// reply. Here the chat call stays the only one.
TEST_F(WorkflowTest, PlanModeWritesNoMasterFiles) {
  Load();
  ScriptByLast("boss", {{"开始", "先讨论一下"}});
  Msgs msgs{llm::NewMsg("system", "sys"), llm::NewMsg("user", "开始")};
  EXPECT_FALSE(MasterLoop(room->parts(), Request(), msgs, "").Iterate(Context(), 0));
  EXPECT_EQ(Read("设定.md"), "<missing>");
  EXPECT_EQ(Requests("boss").size(), 1u);
}

}  // namespace
}  // namespace orv::room
