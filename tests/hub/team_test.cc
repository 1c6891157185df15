/*
 * Pins the text form of a Team record, both as bytes and as behaviour. Save and loadTeam are tried
 * through a real file in a scratch directory, FormatTeamYaml and ParseTeamYaml in memory. The
 * reader is line based and lenient, so a table of small texts fixes what it skips, trims or
 * overrides. The writer is strict: a second table fixes when a value gets quoted and checks that
 * the reader returns it unchanged, so quoting and unquoting must change together.
 */
#include "hub/team.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "support/test_support.h"

namespace orv::hub {
namespace {

TEST(TeamYaml, SaveWritesTheFixedLines) {
  test::ScratchDir dir;
  Team t{"写作团队", "desc", "me", "https://example.com/o/r", {"a", "b"}, {}, "2025-03-01", ""};
  auto path = dir.path() / "team.yaml";
  ASSERT_TRUE(t.Save(path));
  // The blank line after the agents fits arrayToYAML, whose items end in a newline before the next
  // line break is added. The empty list has no newline of its own, so no blank line follows "
  // []".
  EXPECT_EQ(ReadFile(path).value(),
            "name: 写作团队\n"
            "description: desc\n"
            "author: me\n"
            "repo_url: https://example.com/o/r\n"
            "agents:\n"
            "  - a\n"
            "  - b\n"
            "\n"
            "skills:\n"
            "  []\n"
            "installed_at: 2025-03-01\n"
            "updated_at: \n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type bits, so the mask keeps just the permissions for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(TeamYaml, SavedRecordReadsBack) {
  test::ScratchDir dir;
  Team t{"n", "d", "a", "", {"a", "b"}, {}, "2025-03-01", "2025-03-02 10:11:12"};
  auto path = dir.path() / "team.yaml";
  ASSERT_TRUE(t.Save(path));
  auto back = loadTeam(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "n");
  EXPECT_EQ(back->Description, "d");
  EXPECT_EQ(back->Author, "a");
  EXPECT_EQ(back->RepoURL, "");
  EXPECT_EQ(back->Agents, (std::vector<std::string>{"a", "b"}));
  // Save writes "  []" for the empty list; the reader must not take that line for an item.
  EXPECT_TRUE(back->Skills.empty());
  EXPECT_EQ(back->InstalledAt, "2025-03-01");
  EXPECT_EQ(back->UpdatedAt, "2025-03-02 10:11:12");
}

TEST(TeamYaml, LineRules) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* text;
    std::string wantName, wantAuthor;
    List wantAgents, wantSkills;
  };
  // A list key opens a context that later item lines fill. In "agents:\n  - a\nname: n\n  - b\n"
  // the name line closes it, so b is dropped and the agents are just a. The "[]", empty and "#
  // note" lines leave it open, which is how s1 and s2 still reach the skills.
  const Case cases[] = {
      {"key without blank after colon is ignored", "name:x\nauthor:  y  \n", "", "y", {}, {}},
      {"last occurrence wins", "name: a\nname: b\n", "b", "", {}, {}},
      {"values are trimmed", "name: \t 团队 \r\n", "团队", "", {}, {}},
      {"item without context is ignored", "  - x\nagents:\n  - a\n", "", "", {"a"}, {}},
      {"scalar key clears the context", "agents:\n  - a\nname: n\n  - b\n", "n", "", {"a"}, {}},
      {"unknown and empty lines keep the context",
       "skills:\n  []\n\n# note\n  - s1\n  -  s2 \n",
       "",
       "",
       {},
       {"s1", "s2"}},
      {"list keys only need the prefix",
       "agents:foo\n  - a\nskills: []\n  - s\n",
       "",
       "",
       {"a"},
       {"s"}},
      {"item needs two blanks", " - a\nagents:\n - b\n\t- c\n", "", "", {}, {}},
      {"empty text", "", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team got = ParseTeamYaml(c.text);
    EXPECT_EQ(got.Name, c.wantName);
    EXPECT_EQ(got.Author, c.wantAuthor);
    EXPECT_EQ(got.Agents, c.wantAgents);
    EXPECT_EQ(got.Skills, c.wantSkills);
  }
}

TEST(TeamYaml, LoadTeamFailsOnlyForUnreadableFile) {
  test::ScratchDir dir;
  EXPECT_FALSE(loadTeam(dir.path() / "missing.yaml"));
  auto empty = dir.Write("empty.yaml", "");
  // An empty file is a valid record with empty fields, unlike the missing file above, so callers
  // can't take a loaded team to have a name.
  auto t = loadTeam(empty);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "");
  EXPECT_TRUE(t->Agents.empty());
}

// Any text reads back as written; text that reads back plain is written as
// it always was.
TEST(TeamYaml, ValuesReadBackExactly) {
  struct Case {
    std::string value;
    std::string written;  // after "key: "
  } cases[] = {
      {"写作团队", "写作团队"},
      {"desc with spaces", "desc with spaces"},
      {"https://example.com/o/r.git", "https://example.com/o/r.git"},
      {"2025-03-01", "2025-03-01"},
      {"2025-03-02 10:11:12", "2025-03-02 10:11:12"},
      {"12", "12"},
      {"true", "true"},
      {"null", "\"null\""},  // YAML reads no text at all
      {"~", "\"~\""},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"", ""},
      {"two\nrepo_url: https://evil.example/x.git",
       "\"two\\nrepo_url: https://evil.example/x.git\""},
      {"a: b", "\"a: b\""},
      {"#not a comment", "\"#not a comment\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"'single'", "\"'single'\""},
      {" edge ", "\" edge \""},
      {"\u3000wide", "\"\u3000wide\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\r", "\"cr\\r\""},
      {"- dash", "\"- dash\""},
      {"[x]", "\"[x]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(TeamYamlValue(c.value), c.written);
    // The same value fills the scalars and both lists. An unescaped "two\nrepo_url: ..." would
    // break into two lines, and the name would come back as "two".
    Team t{c.value, c.value, c.value, c.value, {c.value, "b"}, {c.value}, c.value, c.value};
    Team back = ParseTeamYaml(FormatTeamYaml(t));
    EXPECT_EQ(back.Name, c.value);
    EXPECT_EQ(back.Description, c.value);
    EXPECT_EQ(back.Author, c.value);
    EXPECT_EQ(back.RepoURL, c.value);
    EXPECT_EQ(back.Agents, (std::vector<std::string>{c.value, "b"}));
    EXPECT_EQ(back.Skills, std::vector<std::string>{c.value});
    EXPECT_EQ(back.InstalledAt, c.value);
    EXPECT_EQ(back.UpdatedAt, c.value);
  }
  // Files written before read as they always did, odd quotes included.
  Team old = ParseTeamYaml("name: \"half\ndescription: a \"b\" c\nauthor: \"x\" y\"\n");
  EXPECT_EQ(old.Name, "\"half");
  EXPECT_EQ(old.Description, "a \"b\" c");
  // This value starts and ends with a quote but has a bare quote inside, so it is not a
  // well-formed quoted value and stays as it is, quotes included.
  EXPECT_EQ(old.Author, "\"x\" y\"");
}

TEST(TeamYaml, ArrayToYAML) {
  EXPECT_EQ(arrayToYAML({}), "  []");
  EXPECT_EQ(arrayToYAML({"a", "b"}), "  - a\n  - b\n");
}

}  // namespace
}  // namespace orv::hub
