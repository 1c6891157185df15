/*
 * Loads agents from files written to a fresh ScratchDir and checks what comes out: the parsed
 * configuration, the role text, the persona, the knowledge block, the assembled system prompt, and
 * the chat calls. The text of AGENT.md takes two steps, first the split at its "---" markers and
 * then the YAML reader, and the loading tests tell failures of the two apart by their messages.
 * The prompt tests share a fixture that pins the clock, because the month decides which memory
 * file is used. The chat test replaces the model's stream with a lambda, so it needs no network.
 * The last test covers WithModel, which edits AGENT.md as text and needs no agent.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/yaml.h"
#include "support/test_support.h"

namespace orv::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Appends whole units, so a multi-byte unit gives n characters but more bytes: "知" 7989 times is
// 23967 bytes. The cap tests depend on that difference.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

TEST(AgentLoadTest, ReadsConfigRoleAndPersona) {
  test::ScratchDir d;
  // The `role` key is there to show that it does not become the role: agentDoc() has to be the
  // text after the closing marker, with the blank lines and spaces around it removed.
  d.Write("AGENT.md",
          "---\n"
          "name: writer\n"
          "description: 写文档\n"
          "provider: kimi\n"
          "model: m1\n"
          "base_url: http://localhost:9/v1\n"
          "api_key_env: MY_KEY\n"
          "skills: [web-search, pdf]\n"
          "can_challenge: true\n"
          "mcp: [files, github]\n"
          "role: ignored\n"
          "---\n\n  你负责写作。\n\n");
  d.Write("SOUL.md", "  persona \n");
  auto a = Agent::Load(d.path());
  ASSERT_TRUE(a) << a.error().message();
  const Config& c = (*a)->config();
  EXPECT_EQ(c.Name, "writer");
  EXPECT_EQ(c.Description, "写文档");
  EXPECT_EQ(c.Provider, "kimi");
  EXPECT_EQ(c.Model, "m1");
  EXPECT_EQ(c.BaseURL, "http://localhost:9/v1");
  EXPECT_EQ(c.APIKeyEnv, "MY_KEY");
  EXPECT_EQ(c.Skills, (std::vector<std::string>{"web-search", "pdf"}));
  EXPECT_TRUE(c.CanChallenge);
  EXPECT_EQ(c.Mcp, (std::vector<std::string>{"files", "github"}));
  EXPECT_EQ((*a)->agentDoc(), "你负责写作。");
  EXPECT_EQ((*a)->soul(), "  persona \n");  // the persona is kept as written
  EXPECT_EQ((*a)->dir(), d.path());
  EXPECT_TRUE((*a)->knowledgeDir().empty());
  // The client is set up from the same front matter during Load, so its model and address must
  // match the configuration.
  EXPECT_EQ((*a)->client().model(), "m1");
  EXPECT_EQ((*a)->client().base_url(), "http://localhost:9/v1");
}

TEST(AgentLoadTest, EmptyYamlGetsDefaults) {
  test::ScratchDir d;
  // Two markers with nothing between them are valid and give an empty configuration, unlike a file
  // without markers, which is refused.
  d.Write("AGENT.md", "---\n---\n");
  auto a = Agent::Load(d.path());
  ASSERT_TRUE(a) << a.error().message();
  const Config& c = (*a)->config();
  EXPECT_EQ(c.Provider, "deepseek");
  EXPECT_EQ(c.APIKeyEnv, "DEEPSEEK_API_KEY");
  EXPECT_EQ(c.Model, "");
  EXPECT_EQ(c.BaseURL, "");
  EXPECT_FALSE(c.CanChallenge);
  EXPECT_TRUE(c.Skills.empty());
  EXPECT_TRUE(c.Mcp.empty());  // no MCP servers unless named
  // The default model shows up only in the client; config().Model stays empty, so a caller can
  // still tell that the file named none.
  EXPECT_EQ((*a)->client().model(), "deepseek-chat");
  EXPECT_EQ((*a)->agentDoc(), "");
  EXPECT_EQ((*a)->soul(), "");
}

TEST(AgentLoadTest, MissingAgentMdIsTheFileSystemError) {
  test::ScratchDir d;
  auto a = Agent::Load(d.path());
  ASSERT_FALSE(a);
  // A file that cannot be opened is reported without the "parse AGENT.md: " prefix and without a
  // cause, so callers can test the error code directly.
  EXPECT_TRUE(a.error().Is(ErrorCode::kNotFound));
  EXPECT_THAT(a.error().message(), StartsWith("open "));
  EXPECT_EQ(a.error().cause(), nullptr);
}

TEST(AgentLoadTest, FrontmatterCases) {
  // The markers are matched as plain text, not as lines. The opening one must be the very first
  // three bytes, and the closing one is the next "---" wherever it stands: "name: a---b" ends the
  // YAML after "name: a", and the role starts with "b".
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // the whole message; empty when loading succeeds
    // These two are left at their defaults in the rows that expect an error, where the loop never
    // reaches them.
    std::string name = "";
    std::string role = "";
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\nbody",
       "parse AGENT.md: missing frontmatter"},
      {"blank line first", "\n---\nname: a\n---\nbody", "parse AGENT.md: missing frontmatter"},
      {"space first", " ---\nname: a\n---\nbody", "parse AGENT.md: missing frontmatter"},
      {"empty file", "", "parse AGENT.md: missing frontmatter"},
      {"no closing marker", "---\nname: a\nrole body\n", "parse AGENT.md: invalid frontmatter"},
      {"marker inside a value", "---\nname: a---b\ndescription: d\n---\nrole", "", "a",
       "b\ndescription: d\n---\nrole"},
      {"text right after the closing marker", "---\nname: a\n---Hello", "", "a", "Hello"},
      {"rest of the opening line is YAML", "---name: a\n---\nrole", "", "a", "role"},
      {"closing marker mid-line", "---\nname: a\nx: b ---\n role ", "", "a", "role"},
      {"later markers stay in the body", "---\nname: a\n---\nx\n---\ny", "", "a", "x\n---\ny"},
      {"unknown keys ignored", "---\nfoo: [1, 2]\nname: a\n---\n", "", "a", ""},
      {"null value", "---\nname:\n---\nr", "", "", "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScratchDir d;
    d.Write("AGENT.md", c.text);
    auto a = Agent::Load(d.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.error);
      // The cause must be checked for null before the next line follows it; together the two lines
      // pin exactly one level of wrapping.
      ASSERT_NE(a.error().cause(), nullptr);
      EXPECT_EQ(a.error().cause()->cause(), nullptr);  // the reader's error is a plain one
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->config().Name, c.name);
    EXPECT_EQ((*a)->agentDoc(), c.role);
  }
}

TEST(AgentLoadTest, McpValueNeverFailsTheFile) {
  // A scalar counts as a list of one and null as an empty list. An entry that cannot be a name is
  // dropped while its neighbours stay, so "[files, {a: b}]" still yields "files".
  struct Case {
    const char* label;
    std::string value;
    std::vector<std::string> servers;
    bool ignored;  // a note says what was left out
  } cases[] = {
      {"list", "[web-search, files]", {"web-search", "files"}, false},
      {"one name", "web-search", {"web-search"}, false},
      {"a number reads as its text", "7", {"7"}, false},
      {"null", "", {}, false},
      {"mapping", "{a: b}", {}, true},
      {"list with a mapping", "[files, {a: b}]", {"files"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScratchDir d;
    // The value is spliced in after "mcp: ", so the empty string of the "null" row leaves the key
    // without a value, which YAML reads as null.
    d.Write("AGENT.md", "---\nname: a\nmcp: " + c.value + "\n---\nrole");
    auto a = Agent::Load(d.path());
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ((*a)->config().Mcp, c.servers);
    EXPECT_EQ(!(*a)->config().McpIgnored.empty(), c.ignored);
    EXPECT_EQ((*a)->agentDoc(), "role");
  }
}

TEST(AgentLoadTest, YamlErrorsPassThroughWrapped) {
  // These texts get past the marker split and fail in the YAML step. In the quoted row the split
  // stops at the "---" inside the quotes, so the reader receives an unterminated string starting
  // with "x".
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"malformed", "---\nname: [a\n---\nrole"},
      {"marker inside a quoted value", "---\ndescription: \"x---y\"\n---\nrole"},
      {"wrong type", "---\ncan_challenge: maybe\n---\n"},
      {"list for a string", "---\nname: [a, b]\n---\n"},
      {"not a mapping", "---\n- a\n- b\n---\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScratchDir d;
    d.Write("AGENT.md", c.text);
    auto a = Agent::Load(d.path());
    ASSERT_FALSE(a);
    ASSERT_NE(a.error().cause(), nullptr);
    std::string cause = a.error().cause()->message();
    EXPECT_EQ(a.error().message(), "parse AGENT.md: " + cause);
    EXPECT_THAT(cause, StartsWith("yaml: "));
  }
  // The wrapped text is the YAML reader's own message.
  test::ScratchDir d;
  d.Write("AGENT.md", "---\nname: [a\n---\n");
  auto a = Agent::Load(d.path());
  ASSERT_FALSE(a);
  // This argument is exactly what lies between the two markers in the file above, leading line
  // feed included. It has to stay in step with that text, since the two messages are compared
  // whole.
  auto direct = ParseYamlMapping("\nname: [a\n");
  ASSERT_FALSE(direct);
  EXPECT_EQ(a.error().cause()->message(), direct.error().message());
}

TEST(KnowledgeTest, MarkdownFilesInNameOrder) {
  test::ScratchDir d;
  d.Write("agent/AGENT.md", "---\n---\n");
  // b.md is written before a.md so that the expected order can come only from sorting by name. The
  // other entries must leave no trace: a wrong extension, an empty file, an upper-case extension,
  // and a folder whose name ends in ".md".
  d.Write("k/b.md", "B");
  d.Write("k/a.md", "A\n");
  d.Write("k/notes.txt", "no");
  d.Write("k/c.md", "");
  d.Write("k/upper.MD", "no");
  d.Write("k/dir.md/x.md", "no");
  auto a = Agent::Load(d.path() / "agent");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Knowledge(), "");  // no knowledge directory yet
  (*a)->SetKnowledgeDir(d.path() / "k");
  // Each section is the heading, the file's text unchanged and two line feeds. The line feed at
  // the end of a.md is kept, which is why three stand before the next heading.
  EXPECT_EQ((*a)->Knowledge(), "### a.md\nA\n\n\n### b.md\nB\n\n");
  (*a)->SetKnowledgeDir(d.path() / "missing");
  // A folder that does not exist gives an empty text and no error.
  EXPECT_EQ((*a)->Knowledge(), "");
}

TEST(KnowledgeTest, CapCountsCharactersNotBytes) {
  // "### a.md\n" and the two closing line feeds are 11 characters.
  const std::string head = "### a.md\n";
  // With the 11 fixed characters, 7989 units make exactly 8000 and are kept whole, while 7990 make
  // 8001 and are cut. Both units switch at the same count although "知" takes three bytes in UTF-8.
  struct Case {
    const char* unit;
    size_t n;
    bool cut;
  } cases[] = {
      {"知", 7989, false},
      {"知", 7990, true},
      {"x", 7989, false},
      {"x", 7990, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + std::to_string(c.n));
    test::ScratchDir d;
    d.Write("agent/AGENT.md", "---\n---\n");
    std::string text = repeat(c.unit, c.n);
    d.Write("k/a.md", text);
    auto a = Agent::Load(d.path() / "agent");
    ASSERT_TRUE(a);
    (*a)->SetKnowledgeDir(d.path() / "k");
    std::string want = head + text + "\n\n";
    // The cut keeps the first 8000 characters: 9 of heading, 7990 of text and one of the two
    // closing line feeds. The note then brings a line feed of its own.
    if (c.cut) want = head + text + "\n" + "\n...(知识库已截断)";
    EXPECT_EQ((*a)->Knowledge(), want);
  }
}

// Keeps the agent in <scratch>/agent and its knowledge in <scratch>/knowledge. A test writes its
// files first and then calls load(), since persona and role are read at that moment and kept as
// fallbacks.
class PromptTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> load() {
    auto a = Agent::Load(dir_.path() / "agent");
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and null is returned; callers must check the pointer.
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return nullptr;
    (*a)->SetKnowledgeDir(dir_.path() / "knowledge");
    // Noon on 15 March 2025 in local time: tm_mon counts from 0, and tm_isdst = -1 lets mktime
    // work out daylight saving. The month makes 2025-03.md the current memory file.
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    (*a)->SetClockForTesting(
        [now = std::chrono::system_clock::from_time_t(std::mktime(&tm))] { return now; });
    return *a;
  }
  test::ScratchDir dir_;
};

TEST_F(PromptTest, BlocksInOrder) {
  dir_.Write("agent/AGENT.md", "---\nname: a\n---\nROLE");
  dir_.Write("agent/SOUL.md", "SOUL");
  dir_.Write("agent/memory/core.md", "CORE");
  dir_.Write("agent/memory/2025-03.md", "MONTH");
  dir_.Write("knowledge/k.md", "KNOW");
  auto a = load();
  ASSERT_TRUE(a);
  // Persona, role, knowledge, memory and extra text follow in this order, with "\n\n" between
  // them. The blank line before </knowledge> is the end of the last section, not a separator.
  EXPECT_EQ(a->BuildSystemPrompt("EXTRA"),
            "SOUL\n\nROLE\n\n<knowledge>\n### k.md\nKNOW\n\n</knowledge>"
            "\n\n<memory>\nCORE\nMONTH\n</memory>\n\nEXTRA");
}

TEST_F(PromptTest, EmptyPartsAreLeftOut) {
  // Every part except the persona brings its own leading "\n\n", even when nothing precedes it. A
  // role without a persona therefore starts with two line feeds, and a prompt without any parts is
  // the empty string.
  struct Case {
    const char* label;
    std::string agent_md;
    std::string soul;  // "-" for no SOUL.md
    std::string core;  // "-" for no memory folder
    std::string extra;
    std::string want;
  } cases[] = {
      {"everything empty", "---\n---\n", "-", "-", "", ""},
      {"only memory", "---\n---\n", "-", "C", "", "\n\n<memory>\nC\n</memory>"},
      {"empty persona", "---\n---\nR", "-", "-", "", "\n\nR"},
      {"empty SOUL.md", "---\n---\nR", "", "-", "X", "\n\nR\n\nX"},
      {"only persona", "---\n---\n", "P", "-", "", "P"},
      {"only extra", "---\n---\n", "-", "-", "X", "\n\nX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.Write("agent/AGENT.md", c.agent_md);
    // All rows share one scratch directory, so files of the previous row must go before this row
    // decides which to write. Removing a file that does not exist is not an error.
    std::filesystem::remove(dir_.path() / "agent/SOUL.md");
    std::filesystem::remove_all(dir_.path() / "agent/memory");
    if (c.soul != "-") dir_.Write("agent/SOUL.md", c.soul);
    if (c.core != "-") dir_.Write("agent/memory/core.md", c.core);
    auto a = load();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->BuildSystemPrompt(c.extra), c.want);
  }
}

TEST_F(PromptTest, PersonaAndRoleAreReadAgain) {
  dir_.Write("agent/AGENT.md", "---\nname: a\n---\nold role");
  dir_.Write("agent/SOUL.md", "old soul");
  auto a = load();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->BuildSystemPrompt(""), "old soul\n\nold role");

  dir_.Write("agent/SOUL.md", "new soul");
  // The role is taken from the new file while the name and model in the same file are not, so a
  // changed model takes effect only in a newly loaded agent.
  dir_.Write("agent/AGENT.md", "---\nname: changed\nmodel: other\n---\nnew role");
  EXPECT_EQ(a->BuildSystemPrompt(""), "new soul\n\nnew role");
  EXPECT_EQ(a->config().Name, "a");  // the configuration is not re-read
  EXPECT_EQ(a->config().Model, "");

  dir_.Write("agent/SOUL.md", "");
  EXPECT_EQ(a->BuildSystemPrompt(""), "\n\nnew role");  // an empty file is a persona

  std::filesystem::remove(dir_.path() / "agent/SOUL.md");
  // With SOUL.md gone the prompt falls back to the persona read by Load, not to the last one seen
  // on disk: "old soul" returns although "new soul" was used in between.
  EXPECT_EQ(a->BuildSystemPrompt(""), "old soul\n\nnew role");

  // Each of these makes the role fall back to the one from Load: no markers, bad YAML, no closing
  // marker, and a valid file whose body is blank. A blank role thus counts as unusable, whereas an
  // empty SOUL.md is accepted.
  for (const char* broken : {"no frontmatter", "---\nname: [x\n---\nbad yaml", "---\nname: a\n",
                             "---\nname: a\n---\n  \n"}) {
    SCOPED_TRACE(broken);
    dir_.Write("agent/AGENT.md", broken);
    EXPECT_EQ(a->BuildSystemPrompt(""), "old soul\n\nold role");
  }
  std::filesystem::remove(dir_.path() / "agent/AGENT.md");
  EXPECT_EQ(a->BuildSystemPrompt(""), "old soul\n\nold role");
}

TEST_F(PromptTest, CutKnowledgeEndsWithItsNote) {
  dir_.Write("agent/AGENT.md", "---\n---\n");
  dir_.Write("knowledge/a.md", repeat("k", 9000));
  auto a = load();
  ASSERT_TRUE(a);
  std::string p = a->BuildSystemPrompt("");
  EXPECT_THAT(p, StartsWith("\n\n<knowledge>\n### a.md\nkkk"));
  // The cut removed the section's closing line feeds and the note ends without one, so the closing
  // tag follows it directly.
  EXPECT_THAT(p, HasSubstr("k\n...(知识库已截断)</knowledge>"));
}

TEST(AgentChatTest, CallsGoThroughTheModel) {
  test::ScratchDir d;
  d.Write("AGENT.md", "---\n---\n");
  auto loaded = Agent::Load(d.path());
  ASSERT_TRUE(loaded);
  std::shared_ptr<Agent> a = *loaded;
  // The fake stream overwrites both variables on each call, so they describe the latest call only.
  std::vector<llm::ChatMessage> seen;
  size_t tools_seen = 0;
  a->SetStreamForTesting([&](const Context&, const std::vector<llm::ChatMessage>& msgs,
                             const std::vector<llm::ToolDefinition>& tools,
                             const llm::TokenCallback& on_token) -> Result<llm::StreamResult> {
    seen = msgs;
    tools_seen = tools.size();
    if (msgs.back().content == "fail") return Fail("llm stream: boom");
    // The callback may be empty, as in the calls below that pass nullptr. The token "he" differs
    // from the content "hello" to show that Chat returns the result's content and does not join
    // tokens.
    if (on_token) on_token("he");
    llm::StreamResult r;
    r.content = "hello";
    r.usage = {3, 4, 7};
    r.tool_calls.push_back({0, "id1", "function", {"skill_x", "{}"}});
    return r;
  });
  std::vector<llm::ChatMessage> msgs = {llm::NewMsg("system", "S"), llm::NewMsg("user", "hi")};
  std::string tokens;
  auto text = a->Chat(Context(), msgs, [&](std::string_view t) { tokens += t; });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
  EXPECT_EQ(tokens, "he");
  ASSERT_EQ(seen.size(), 2u);  // nothing added to the caller's messages
  EXPECT_EQ(seen[0].content, "S");
  EXPECT_EQ(tools_seen, 0u);

  auto with_usage = a->ChatWithUsage(Context(), msgs, nullptr);
  ASSERT_TRUE(with_usage);
  EXPECT_EQ(with_usage->first, "hello");
  EXPECT_EQ(with_usage->second.total_tokens, 7);

  // Only the number of definitions is checked, so default-constructed ones are enough.
  std::vector<llm::ToolDefinition> tools(2);
  auto with_tools = a->ChatWithTools(Context(), msgs, tools, nullptr);
  ASSERT_TRUE(with_tools);
  EXPECT_EQ(tools_seen, 2u);
  ASSERT_EQ(with_tools->tool_calls.size(), 1u);
  EXPECT_EQ(with_tools->tool_calls[0].function.name, "skill_x");
  EXPECT_EQ(with_tools->usage.prompt_tokens, 3);

  // The stream's error must come back from all three calls as a failure, and from Chat with its
  // message unchanged.
  msgs.back().content = "fail";
  auto failed = a->Chat(Context(), msgs, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "llm stream: boom");
  EXPECT_FALSE(a->ChatWithUsage(Context(), msgs, nullptr));
  EXPECT_FALSE(a->ChatWithTools(Context(), msgs, tools, nullptr));
}

}  // namespace
}  // namespace orv::agent

namespace orv::agent {
namespace {

TEST(WithModel, SetsTheModelAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, model, want;
  };
  // An existing model line is replaced in place, a missing one is added as the last key, and CRLF
  // line ends survive. "#1" has to be quoted, because YAML would otherwise read it as a comment
  // and leave the model null.
  const Case cases[] = {
      {"---\nname: a\nmodel: old\nskills: []\n---\n正文\n", "new",
       "---\nname: a\nmodel: new\nskills: []\n---\n正文\n"},
      {"---\r\nname: a\r\nmodel: old\r\n---\r\n", "new", "---\r\nname: a\r\nmodel: new\r\n---\r\n"},
      {"---\nname: a\n---\n", "gpt-4o", "---\nname: a\nmodel: gpt-4o\n---\n"},
      {"---\nname: a\n---\n", "#1", "---\nname: a\nmodel: \"#1\"\n---\n"},
  };
  for (const auto& c : cases) {
    auto got = WithModel(c.in, c.model);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // An empty name, or one with a line feed or a tab, is refused as kInvalid before it can reach
  // the YAML.
  for (std::string_view bad : {"", "a\nb", "a\tb"})
    EXPECT_EQ(WithModel("---\nname: a\n---\n", bad).error().code(), ErrorCode::kInvalid) << bad;
  EXPECT_FALSE(WithModel("no frontmatter", "m").has_value());
}

}  // namespace
}  // namespace orv::agent
