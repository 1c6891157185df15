/*
 * Checks how skill folders on disk become a list of entries, then XML text and callable tools. The
 * file-backed tests write SKILL.md files into a scratch directory with skillMd, and several pass
 * the list from Discover on to ToXML, ToTools or SkillPathByToolName. Parsing, body extraction and
 * tool naming work on strings alone, so they run from tables of inputs and wanted results. List
 * order carries through these steps: tools come out in it, and a lookup by tool name stops at the
 * first match.
 */
#include "skill/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_support.h"

namespace orv::skill {
namespace {

namespace fs = std::filesystem;

// Name and description go into the YAML unquoted, so pass only values that are valid as plain YAML
// text. The default body leaves nothing after the closing marker, which the XML test uses for a
// skill without instructions.
std::string skillMd(std::string_view name, std::string_view desc, std::string_view body = "") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(desc) + "\n---\n" +
         std::string(body);
}

std::vector<std::string> names(const std::vector<Meta>& metas) {
  std::vector<std::string> out;
  for (const Meta& m : metas) out.push_back(m.Name);
  return out;
}

// A folder's own skill comes before those nested in it, and the whole subtree before the next
// sibling: a, a-sub, a0. Finding a skill in a folder does not stop the descent below it.
TEST(DiscoverTest, WalksDepthFirstInNameOrder) {
  test::ScratchDir d;
  fs::path root = d.path() / "skills";
  // Written in an order unlike the expected one.
  d.Write("skills/b/SKILL.md", skillMd("b", "B"));
  d.Write("skills/a/sub/SKILL.md", skillMd("a-sub", "nested"));
  d.Write("skills/a/SKILL.md", skillMd("a", "A"));
  d.Write("skills/a0/SKILL.md", skillMd("a0", "after a and its subtree"));
  // The file name has to match in exact case, so c is absent from the expected list. The next two
  // folders hold files that do not parse; they are left out while the discovery as a whole still
  // succeeds.
  d.Write("skills/c/skill.md", skillMd("c", "other case"));
  d.Write("skills/d/SKILL.md", "no frontmatter");
  d.Write("skills/e/SKILL.md", "---\nname: [bad\n---\n");
  // Here SKILL.md is a directory, so it is walked like any folder and the file inside it counts.
  d.Write("skills/f/SKILL.md/SKILL.md", skillMd("f", "inside a folder named SKILL.md"));
  d.Write("elsewhere/g/SKILL.md", skillMd("g", "linked"));
  // A linked directory is not entered, so g never shows up. The linked file at the root is read,
  // which is why h is expected twice.
  fs::create_directory_symlink(d.path() / "elsewhere/g", root / "g-link");
  d.Write("skills/h/SKILL.md", skillMd("h", "H", "body"));
  fs::create_symlink(root / "h/SKILL.md", root / "SKILL.md");  // a linked file is read

  auto metas = Discover(root);
  ASSERT_TRUE(metas);
  EXPECT_EQ(names(*metas), (std::vector<std::string>{"h", "a", "a-sub", "a0", "b", "f", "h"}));
  // Path is the folder holding the SKILL.md, not the file. For a linked file it is the folder of
  // the link, not of its target.
  EXPECT_EQ((*metas)[0].Path, root.string());
  EXPECT_EQ((*metas)[1].Path, (root / "a").string());
  EXPECT_EQ((*metas)[2].Path, (root / "a/sub").string());
  EXPECT_EQ((*metas)[2].Description, "nested");
  EXPECT_EQ((*metas)[5].Path, (root / "f/SKILL.md").string());
}

// A missing root and a root that is itself a link both give a successful empty list, so a caller
// cannot tell them from a folder without skills.
TEST(DiscoverTest, RootThatIsMissingOrALink) {
  test::ScratchDir d;
  auto missing = Discover(d.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  d.Write("real/a/SKILL.md", skillMd("a", "A"));
  fs::create_directory_symlink(d.path() / "real", d.path() / "link");
  auto linked = Discover(d.path() / "link");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->empty());

  // The trailing slash must not leave a doubled separator in the reported paths.
  auto trailing = Discover(d.path().string() + "/real/");
  ASSERT_TRUE(trailing);
  ASSERT_EQ(trailing->size(), 1u);
  EXPECT_EQ((*trailing)[0].Path, (d.path() / "real/a").string());
}

TEST(ParseMetaTest, Cases) {
  struct Case {
    const char* label;
    std::string data;
    std::string error;  // exact message; empty when it parses
    std::string name = "";
    std::string desc = "";
  } cases[] = {
      {"plain", "---\nname: web-search\ndescription: 搜索 <网页>\npath: /etc\n---\nbody", "",
       "web-search", "搜索 <网页>"},
      {"empty block", "---\n---\n", "", "", ""},
      {"no frontmatter", "name: x\n", "missing frontmatter"},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\n", "missing frontmatter"},
      {"no closing marker", "---\nname: x\n", "invalid frontmatter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = ParseMeta(c.data);
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Name, c.name);
    EXPECT_EQ(m->Description, c.desc);
    // Stays empty even for the case whose frontmatter has a path key: the document cannot set its
    // own location.
    EXPECT_EQ(m->Path, "");
  }
  // Kept out of the table because the table compares whole messages, while here only the prefix is
  // fixed and the parser's wording may vary.
  auto bad = ParseMeta("---\nname: [x\n---\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("yaml: "));
}

// The body is what follows the second "---", trimmed at both ends. With fewer than two markers the
// input comes back untouched, spaces included. In "x---y---  z ---w " the second marker leaves "
// z ---w ", trimmed to "z ---w"; the third marker stays.
TEST(ExtractBodyTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"---\nname: a\n---\n\n  body\n\n", "body"},
      {"---\n---", ""},
      {"no markers\n", "no markers\n"},
      {"  one --- marker  ", "  one --- marker  "},
      {"x---y---  z ---w ", "z ---w"},  // how the text begins is not checked
  };
  for (const Case& c : cases) EXPECT_EQ(extractBody(c.in), c.want) << c.in;
}

TEST(LoadTest, ReadsMetaAndBody) {
  test::ScratchDir d;
  d.Write("s/SKILL.md", skillMd("s", "desc", "\n  Run it.\n---\nmore\n"));
  auto s = Load(d.path() / "s");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "s");
  EXPECT_EQ(s->Description, "desc");
  EXPECT_EQ(s->Path, (d.path() / "s").string());
  EXPECT_EQ(s->Body, "Run it.\n---\nmore");

  d.Write("bad/SKILL.md", "no frontmatter");
  auto bad = Load(d.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing frontmatter");
  EXPECT_TRUE(bad.error().Has("missing frontmatter"));

  // A folder that does not exist is told apart by its error code, a file that does not parse by
  // its message.
  auto missing = Load(d.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

TEST(ToXMLTest, RendersFromTheListAndFreshBodies) {
  test::ScratchDir d;
  d.Write("s/a/SKILL.md", skillMd("a", "A", "do A"));
  d.Write("s/b/SKILL.md", skillMd("b", "B"));
  auto metas = Discover(d.path() / "s");
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->size(), 2u);

  // Edited on disk after discovery: the body is read again, the name and
  // description stay those of the list.
  d.Write("s/a/SKILL.md", skillMd("renamed", "changed", "do A better"));
  // This folder does not exist. The entry is still rendered, only without an instructions block,
  // just like b with its empty body.
  metas->push_back({"q\"<x>", "uses < and &", (d.path() / "gone").string()});
  EXPECT_EQ(ToXML(*metas),
            "<available_skills>\n"
            "  <skill name=\"a\">\n"
            "    <description>A</description>\n"
            "    <instructions>\n"
            "do A better\n"
            "    </instructions>\n"
            "  </skill>\n"
            "  <skill name=\"b\">\n"
            "    <description>B</description>\n"
            "  </skill>\n"
            "  <skill name=\"q\"<x>\">\n"
            "    <description>uses < and &</description>\n"
            "  </skill>\n"
            "</available_skills>");
  EXPECT_EQ(ToXML({}), "<available_skills>\n</available_skills>");
}

TEST(ToToolsTest, OneToolPerSkillWithScripts) {
  test::ScratchDir d;
  d.Write("s/web-search/SKILL.md", skillMd("web-search", "搜索网页"));
  d.Write("s/web-search/scripts/search.sh", "#!/bin/bash\n");
  d.Write("s/plain/SKILL.md", skillMd("plain", "no scripts"));
  d.Write("s/filed/SKILL.md", skillMd("filed", "scripts is a file"));
  // A plain file named scripts is enough to get a tool; only the skill with no such entry is left
  // out.
  d.Write("s/filed/scripts", "not a folder");
  auto metas = Discover(d.path() / "s");
  ASSERT_TRUE(metas);

  auto tools = ToTools(*metas);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].type, "function");
  EXPECT_EQ(tools[0].function.name, "skill_filed");
  EXPECT_EQ(tools[1].function.name, "skill_web_search");
  EXPECT_EQ(tools[1].function.description, "搜索网页");

  const std::string& text = tools[1].function.parameters;
  EXPECT_NE(text.find("\n\t"), std::string::npos);  // laid out with tabs
  auto schema = ParseJson(text);
  ASSERT_TRUE(schema) << text;
  EXPECT_EQ((*schema)["type"], "object");
  EXPECT_EQ((*schema)["required"], Json::array({"command"}));
  ASSERT_EQ((*schema)["properties"].size(), 1u);
  const Json& command = (*schema)["properties"]["command"];
  EXPECT_EQ(command["type"], "string");
  EXPECT_EQ(command["description"].get<std::string>(),
            "要执行的完整 bash 命令，例如: bash \"$SKILLS_ROOT/web-search/scripts/search.sh\" "
            "\"搜索关键词\" 5");
  EXPECT_NE(
      text.find("bash \\\"$SKILLS_ROOT/web-search/scripts/search.sh\\\" \\\"搜索关键词\\\" 5"),
      std::string::npos);
}

// No SKILL.md is written, so ToTools must work from the entry and its scripts folder alone. The
// example command is built from the skill's name, not its folder, which is x for all four.
TEST(ToToolsTest, NamesThatNeedEscapingStayValidJson) {
  test::ScratchDir d;
  for (std::string name : {"say \"hi\"", "back\\slash", "tab\there", "a<b>&c"}) {
    SCOPED_TRACE(name);
    fs::path dir = d.path() / "x";
    d.Write("x/scripts/run.sh", "");
    auto tools = ToTools({{name, "d", dir.string()}});
    ASSERT_EQ(tools.size(), 1u);
    auto schema = ParseJson(tools[0].function.parameters);
    ASSERT_TRUE(schema) << tools[0].function.parameters;
    EXPECT_EQ((*schema)["properties"]["command"]["description"].get<std::string>(),
              "要执行的完整 bash 命令，例如: bash \"$SKILLS_ROOT/" + name +
                  "/scripts/search.sh\" \"搜索关键词\" 5");
  }
}

// Each hyphen becomes one underscore and other characters stay, so "a--b-" gives "skill_a__b_".
// The mapping cannot be reversed: a-b and a_b share one tool name.
TEST(ToolNameTest, HyphensBecomeUnderscores) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"web-search", "skill_web_search"}, {"a_b", "skill_a_b"}, {"a--b-", "skill_a__b_"},
      {"搜索-x", "skill_搜索_x"},         {"", "skill_"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolName(c.name), c.want) << c.name;
}

TEST(SkillPathByToolNameTest, FirstMatchWins) {
  test::ScratchDir d;
  d.Write("s/1/SKILL.md", skillMd("a-b", "hyphen"));
  d.Write("s/1/scripts/x.sh", "");
  d.Write("s/2/SKILL.md", skillMd("a_b", "underscore"));
  d.Write("s/2/scripts/x.sh", "");
  // Has no scripts and so no tool, yet the lookup below still finds it.
  d.Write("s/3/SKILL.md", skillMd("web-search", "w"));
  auto metas = Discover(d.path() / "s");
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->size(), 3u);

  EXPECT_EQ(SkillPathByToolName(*metas, "skill_a_b"), (d.path() / "s/1").string());
  EXPECT_EQ(SkillPathByToolName(*metas, "skill_web_search"), (d.path() / "s/3").string());
  // The lookup compares against the converted name, so a raw hyphen or a lost prefix finds
  // nothing, reported as an empty string.
  EXPECT_EQ(SkillPathByToolName(*metas, "skill_web-search"), "");
  EXPECT_EQ(SkillPathByToolName(*metas, "web_search"), "");
  EXPECT_EQ(SkillPathByToolName({}, "skill_a_b"), "");

  // Clashing names are not merged: both tools appear in list order, while the lookup leads to the
  // first skill.
  auto tools = ToTools(*metas);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].function.name, "skill_a_b");
  EXPECT_EQ(tools[1].function.name, "skill_a_b");
  EXPECT_EQ(tools[0].function.description, "hyphen");
}

}  // namespace
}  // namespace orv::skill
