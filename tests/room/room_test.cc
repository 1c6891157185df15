/*
 * Checks a room from its text to its running state: parsing room.md, finding agent directories,
 * encoding events, and then a whole room opened from a scratch directory. The fixture writes
 * agents and a room.md to disk, opens the room on them and hands its events to a callback. Tests
 * of running behaviour go through RunTurnForTesting, because stored rows take their group from the
 * turn in progress and Stop needs a turn to cancel. What the callback received is then compared
 * with what the store kept.
 */
#include "room/room.h"

#include <gtest/gtest.h>

#include <mutex>

#include "room/turn.h"
#include "room/utils.h"
#include "support/test_support.h"

namespace orv::room {
namespace {

using test::ScratchDir;

// The failing inputs are a text without an opening fence, a fence that is never closed, a text
// shorter than a fence, and fenced text that is not valid YAML.
TEST(RoomConfigTest, Parse) {
  struct Case {
    std::string_view data;
    const char* error;  // null: parses
  } cases[] = {
      {"name: x", "missing frontmatter"},
      {"---\nname: x\n", "invalid frontmatter"},
      {"--", "missing frontmatter"},
      {"---\nname: [x\n---\n", "yaml"},
  };
  for (const auto& c : cases) {
    auto got = parseRoomFile(c.data);
    ASSERT_FALSE(got.has_value()) << c.data;
    // Only the start is compared, so details that follow it, such as those of a YAML error, may
    // vary.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  // The unknown key is ignored rather than refused. The token budget lands in the settings, apart
  // from the config, and approval stays off when its key is absent.
  auto file = parseRoomFile(
      "---\nname: r\ntype: novel\nmaster: m\nmembers:\n  - a\n  - b\ncolor: red\nteam: t\n"
      "unknown: 1\ntoken_budget: 7\n---\nbody");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->settings.tokenBudget, 7);
  EXPECT_FALSE(file->settings.approveAssignments);
  const Config* cfg = &file->config;
  EXPECT_EQ(cfg->Name, "r");
  EXPECT_EQ(cfg->Type, "novel");
  EXPECT_EQ(cfg->Master, "m");
  EXPECT_EQ(cfg->Members, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg->Color, "red");
  EXPECT_EQ(cfg->Team, "t");
}

// Only agents/t/w exists. The top-level path is returned without a check that it exists, as
// agents/v shows, so a missing agent surfaces later, when it is loaded. An unusable team such as
// ".." is skipped here, but an unusable agent name gives an empty path.
TEST(ResolveAgentPathTest, TeamFirstThenTopLevel) {
  ScratchDir d;
  d.Write("agents/t/w/AGENT.md", "x");
  auto agents = d.path() / "agents";
  EXPECT_EQ(resolveAgentPath(agents, "t", "w"), agents / "t" / "w");
  EXPECT_EQ(resolveAgentPath(agents, "t", "v"), agents / "v");
  EXPECT_EQ(resolveAgentPath(agents, "", "w"), agents / "w");
  EXPECT_EQ(resolveAgentPath(agents, "..", "w"), agents / "w");
  for (std::string_view bad : {"", ".", "..", "a/b", "../x"})
    EXPECT_TRUE(resolveAgentPath(agents, "t", bad).empty()) << bad;
}

TEST(EventTest, JsonLeavesOutEmptyFields) {
  Event e;
  e.Type = "agent_message";
  e.RoomID = "r";
  EXPECT_EQ(EncodeEvent(e), R"({"type":"agent_message","room_id":"r"})");
  e.Agent = "m";
  e.Role = "master";
  e.Content = "<b>";
  e.Streaming = true;
  e.TotalTokens = 3;
  e.NoStore = true;
  EXPECT_EQ(EncodeEvent(e), R"({"type":"agent_message","room_id":"r","agent":"m","role":"master",)"
                            R"("content":"\u003cb\u003e","streaming":true,"total_tokens":3})");
}

// An empty board gives an empty string, not an empty pair of tags, so a prompt gains nothing from
// it. The entry's text is not indented.
TEST(SharedBoardTest, ToContext) {
  SharedBoard b;
  EXPECT_EQ(b.ToContext(), "");
  b.Add("writer", "第一章", "draft");
  EXPECT_EQ(b.ToContext(),
            "<team_board>\n  <entry type=\"draft\" author=\"writer\">\n第一章\n  </entry>\n"
            "</team_board>");
}

// GoogleTest builds a new fixture for each test, so no test sees the files of another.
class RoomFixture : public ::testing::Test {
 protected:
  // rel is the agent's directory under the scratch root and name is what its frontmatter says; the
  // loader finds agents by directory.
  void WriteAgent(std::string_view rel, std::string_view name) {
    d.Write(std::string(rel) + "/AGENT.md",
            "---\nname: " + std::string(name) + "\n---\n你是" + std::string(name));
  }
  // Each call overwrites the same room.md, so one test can open several variants in turn. The
  // defaults open a room with no listener and no store.
  Result<std::shared_ptr<Room>> Load(std::string_view roomMd, Room::BroadcastFunc shown = nullptr,
                                     std::shared_ptr<store::Store> db = nullptr) {
    d.Write("rooms/r/room.md", roomMd);
    return Room::Open(d.path() / "rooms/r", {d.path() / "agents", d.path() / "skills", nullptr,
                                             std::move(db), std::move(shown)});
  }
  ScratchDir d;
};

// The boss is found inside team1, while the writer, absent there, comes from the top level. The
// team's knowledge file reaches the master under a heading with its file name.
TEST_F(RoomFixture, LoadsAgentsKnowledgeSkillsAndRules) {
  WriteAgent("agents/team1/boss", "boss");
  WriteAgent("agents/writer", "writer");
  d.Write("agents/team1/knowledge/a.md", "知识");
  d.Write("SYSTEM.md", "规则");
  d.Write("skills/web-search/SKILL.md", "---\nname: web-search\ndescription: 搜索\n---\n用法");
  auto r = Load("---\nname: r\nmaster: boss\nmembers: [writer]\nteam: team1\n---\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto& room = **r;
  ASSERT_NE(room.parts().master(), nullptr);
  EXPECT_EQ(room.parts().members().size(), 1u);
  EXPECT_EQ(room.parts().systemRules(), "规则");
  ASSERT_EQ(room.parts().skillMeta().size(), 1u);
  EXPECT_EQ(room.parts().conversation().mode(), "plan");
  EXPECT_EQ(room.status().first, "pending");
  EXPECT_NE(room.parts().master()->Knowledge().find("### a.md"), std::string::npos);
}

TEST_F(RoomFixture, LoadErrorsNameTheAgent) {
  WriteAgent("agents/boss", "boss");
  d.Write("agents/broken/AGENT.md", "no frontmatter");
  auto noMaster = Load("---\nname: r\nmaster: ghost\n---\n");
  ASSERT_FALSE(noMaster.has_value());
  EXPECT_TRUE(noMaster.error().message().starts_with("load master ghost: "))
      << noMaster.error().message();
  // The added prefix must keep the error's code, so that callers can still tell a missing agent
  // from a broken one.
  EXPECT_TRUE(noMaster.error().Is(ErrorCode::kNotFound));
  auto badMember = Load("---\nname: r\nmaster: boss\nmembers: [broken]\n---\n");
  ASSERT_FALSE(badMember.has_value());
  EXPECT_EQ(badMember.error().message(), "load member broken: parse AGENT.md: missing frontmatter");
  // The name resolves to an empty path, so this fails as a load error instead of reading the
  // parent directory.
  auto escape = Load("---\nname: r\nmaster: boss\nmembers: [\"..\"]\n---\n");
  ASSERT_FALSE(escape.has_value());
  EXPECT_TRUE(escape.error().message().starts_with("load member ..: ")) << escape.error().message();
  // Declared before the room because the callback holds a reference to it.
  std::vector<Event> shown;
  auto empty =
      Load("---\nname: r\nmembers: [ghost]\n---\n", [&](const Event& e) { shown.push_back(e); });
  ASSERT_TRUE(empty.has_value()) << "no master: no agents loaded at all";
  EXPECT_EQ((*empty)->parts().master(), nullptr);
  EXPECT_TRUE((*empty)->parts().members().empty());
  Context ctx;
  // The failure is reported twice: as the returned error for the caller and as an event for the
  // user.
  auto st = (*empty)->Submit({ctx, "用户", "你好", nullptr});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "room has no master agent configured");
  // The user is told why nothing answers.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(EncodeEvent(shown[0]),
            R"({"type":"agent_message","room_id":"r","agent":"system","role":"error",)"
            R"("content":"消息未处理: room has no master agent configured"})");
}

// A team value that is not one path element fails the load, naming it,
// before anything is read with it (agents, knowledge, TEAM.md).
TEST_F(RoomFixture, UnsafeTeamFailsTheLoad) {
  // The boss exists at the top level, so falling back to it would let the load succeed; the
  // expected error can only come from the check of the team itself. "../outside" would lead from
  // agents to the file written next.
  WriteAgent("agents/boss", "boss");
  d.Write("outside/knowledge/secret.md", "外部文件");
  d.Write("agents/ok/knowledge/a.md", "知识");
  for (std::string team : {"../outside", "..", ".", "a/b", "/abs"}) {
    SCOPED_TRACE(team);
    auto r = Load("---\nname: r\nmaster: boss\nteam: \"" + team + "\"\n---\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid team name \"" + team + "\"");
  }
  // The counterpart with a plain name: the team has no boss of its own, so the top-level one is
  // used, but with the team's knowledge.
  auto ok = Load("---\nname: r\nmaster: boss\nteam: ok\n---\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_NE((*ok)->parts().master()->Knowledge().find("知识"), std::string::npos);
}

// A room is its directory: a room.md naming another room does not move its
// events, rows or page elsewhere.
TEST_F(RoomFixture, OpensUnderItsDirectorysName) {
  std::vector<Event> shown;
  d.Write("rooms/foo/room.md", "---\nname: bar\n---\n");
  auto r =
      Room::Open(d.path() / "rooms/foo", {d.path() / "agents", d.path() / "skills", nullptr,
                                          nullptr, [&](const Event& e) { shown.push_back(e); }});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The directory's name replaces the one in the frontmatter. Stop then makes the idle room send
  // one event, which shows the id that clients receive.
  EXPECT_EQ((*r)->config().Name, "foo");
  (*r)->Stop();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].RoomID, "foo");
}

// emit delivers every event and stores the storable ones by type.
TEST_F(RoomFixture, EmitStoresByType) {
  auto st = store::Store::New((d.path() / "t.db").string());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::mutex mu;  // guards delivered
  std::vector<Event> delivered;
  auto r = Load(
      "---\nname: r\n---\n",
      [&](const Event& e) {
        std::lock_guard lock(mu);
        delivered.push_back(e);
      },
      *st);
  ASSERT_TRUE(r.has_value());
  // Rows stored while a request runs carry its group.
  (*r)->RunTurnForTesting(7, [&](Turn&) {
    // RoomID is left empty on purpose, since emit has to fill it in.
    auto msg = [](std::string role, std::string content, bool streaming = false) {
      Event e;
      e.Type = "agent_message";
      e.Agent = "m";
      e.Role = std::move(role);
      e.Content = std::move(content);
      e.Streaming = streaming;
      return e;
    };
    (*r)->parts().emit(msg("master", "片段", true));      // streamed fragment
    (*r)->parts().emit(msg("master", ""));                // closing event
    (*r)->parts().emit(msg("tool_use", "skill_x"));       // tool use
    (*r)->parts().emit(msg("member", "正在处理: 任务"));  // progress notice
    // Apart from its text this equals the reply that is stored next, so NoStore alone keeps it out
    // of the table.
    Event quiet = msg("master", "替换");
    quiet.NoStore = true;
    (*r)->parts().emit(quiet);
    (*r)->parts().emit(msg("master", "最终回复"));  // stored
    Event assign;
    assign.Type = "task_assign";
    assign.From = "m";
    assign.To = "writer";
    assign.Task = "写";
    (*r)->parts().emit(assign);
    Event art;
    art.Type = "artifact";
    art.Agent = "writer";
    art.Filename = "a.md";
    art.Title = "标题";
    (*r)->parts().emit(art);
    (*r)->parts().setStatus("working", "writer", "写");
    (*r)->parts().emitUsage("m", llm::Usage{1, 2, 0}, nullptr);  // nothing at all
    (*r)->parts().emitUsage("m", llm::Usage{1, 2, 3}, nullptr);
  });

  // Six messages, the assignment, the artifact, the status and one usage event make ten. The usage
  // with a total of 0 sends nothing, although its other counts are 1 and 2.
  EXPECT_EQ(delivered.size(), 10u);
  for (const auto& e : delivered) EXPECT_EQ(e.RoomID, "r");
  auto rows = (*st)->GetMessages("r", 0, 0);
  ASSERT_TRUE(rows.has_value());
  // Of the six messages only the final reply is stored, followed by the assignment and the
  // artifact. Status and usage leave no message rows.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Content, "最终回复");
  EXPECT_EQ((*rows)[0].Role, "master");
  EXPECT_EQ((*rows)[0].GroupID, std::optional<int64_t>(7));
  // An assignment has no columns of its own: its type is stored as the role, the sender as the
  // agent and the receiver as the title.
  EXPECT_EQ((*rows)[1].Role, "task_assign");
  EXPECT_EQ((*rows)[1].Agent, "m");
  EXPECT_EQ((*rows)[1].Title, "writer");
  EXPECT_EQ((*rows)[2].Role, "artifact");
  // The artifact's title is stored as the row's content, not in the title column.
  EXPECT_EQ((*rows)[2].Content, "标题");
  EXPECT_EQ((*rows)[2].Filename, "a.md");
  EXPECT_EQ((*rows)[2].PartType, "text");
  auto stats = (*st)->GetRoomTokenStats("r");
  ASSERT_TRUE(stats.has_value());
  // Usage is kept in the room's token statistics, where only the second report counts.
  EXPECT_EQ(stats->TotalTokens, 3);
  EXPECT_EQ(delivered.back().Type, "token_usage");
  EXPECT_EQ((*r)->status(), (std::pair<std::string, std::string>{"working", "writer"}));
}

// Stop is called from inside the turn, so it must return without waiting for that turn to end. The
// context is already cancelled when it does.
TEST_F(RoomFixture, StopCancelsAndReturnsToPending) {
  std::vector<Event> delivered;
  auto r = Load("---\nname: r\n---\n", [&](const Event& e) { delivered.push_back(e); });
  ASSERT_TRUE(r.has_value());
  (*r)->RunTurnForTesting(0, [&](Turn& turn) {
    (*r)->parts().setStatus("thinking", "m", "");
    (*r)->Stop();
    EXPECT_TRUE(turn.ctx().Cancelled());
  });
  // One event for "thinking" and one for "pending": the end of the cancelled turn adds no further
  // event. The pending event carries no agent, since nobody is working.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(EncodeEvent(delivered[1]),
            R"({"type":"room_status","room_id":"r","status":"pending"})");
  (*r)->Stop();  // idle: still emits pending
  EXPECT_EQ(delivered.size(), 3u);
}

}  // namespace
}  // namespace orv::room
