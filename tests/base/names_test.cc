/*
 * Checks helpers for file names, frontmatter, YAML mappings and errors against fixed inputs. The
 * name and frontmatter tests are tables with one row per input, holding the expected value or the
 * expected refusal. The YAML tests first parse a text into a mapping and then read single fields
 * from it through typed getters, which report success separately from the value they write. The
 * tests share no state, so a row or a test can be added without regard to order.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/frontmatter.h"
#include "base/safe_name.h"
#include "base/yaml.h"

namespace orv {
namespace {

// The NUL row gives its length, 3, because a string_view made from the literal alone would end at
// the NUL and test "a" instead.
TEST(SafeNameTest, SingleElements) {
  struct Case {
    std::string_view name;
    bool safe;
  } cases[] = {
      {"a.md", true},  {"报告.md", true},
      {"..a", true},   {"", false},
      {".", false},    {"..", false},
      {"a/b", false},  {"a\\b", false},
      {"/abs", false}, {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeName(c.name), c.safe) << c.name;
}

TEST(SafeNameTest, JoinStaysInside) {
  struct Case {
    std::string_view name;
    const char* want;  // null: refused
  } cases[] = {
      {"a.md", "/d/a.md"},      {"ch/01.md", "/d/ch/01.md"},
      {"../x", nullptr},        {"ch/../../x", nullptr},
      {"/etc/passwd", nullptr}, {"ch//x", nullptr},
      {"ch/./x", nullptr},      {"", nullptr},
      {"a\\..\\b", nullptr},
  };
  for (const auto& c : cases) {
    // One bad part refuses the whole name, even where the result would stay inside: "ch/./x" and
    // "ch//x" both name /d/ch/x, yet neither gives a path.
    auto got = SafeJoin("/d", c.name);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), c.want);
    }
  }
}

TEST(FrontmatterTest, Cases) {
  struct Case {
    std::string_view text;
    const char* error;  // null: success
    std::string_view yaml, body;
  } cases[] = {
      {"---\nname: a\n---\nbody\n", nullptr, "\nname: a\n", "body"},
      {"---\nname: a\n---Hello", nullptr, "\nname: a\n", "Hello"},
      {"---name: a---x---y", nullptr, "name: a", "x---y"},
      {"\n---\nname: a\n---\n", "missing frontmatter", "", ""},
      {"\xEF\xBB\xBF---\nname: a\n---\n", "missing frontmatter", "", ""},
      {"---\nname: a\n", "invalid frontmatter", "", ""},
      {"name: a", "missing frontmatter", "", ""},
  };
  // The first two "---" are the markers, wherever they stand in a line: "---name: a---x---y" gives
  // the yaml "name: a" and the body "x---y".
  for (const auto& c : cases) {
    auto got = SplitFrontmatter(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->yaml, c.yaml);
      EXPECT_EQ(got->body, c.body);
    }
  }
}

TEST(YamlTest, FieldsByKey) {
  auto map = ParseYamlMapping("name: w\nempty:\nlist: [a, b]\nflag: true\nother: 1\n");
  ASSERT_TRUE(map.has_value());
  // The seeds tell a written field from an untouched one. A missing key is no error: the getter
  // reports success and "kept" survives.
  std::string name = "x", empty = "kept", missing = "kept";
  std::vector<std::string> list;
  bool flag = false;
  EXPECT_TRUE(YamlString(*map, "name", name).has_value());
  EXPECT_TRUE(YamlString(*map, "empty", empty).has_value());
  EXPECT_TRUE(YamlString(*map, "missing", missing).has_value());
  EXPECT_TRUE(YamlStringList(*map, "list", list).has_value());
  EXPECT_TRUE(YamlBool(*map, "flag", flag).has_value());
  EXPECT_EQ(name, "w");
  EXPECT_EQ(empty, "kept");  // null leaves the field as it was (empty in a new record)
  EXPECT_EQ(missing, "kept");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(flag);
}

TEST(YamlTest, Errors) {
  EXPECT_FALSE(ParseYamlMapping("a: [unclosed").has_value());
  EXPECT_FALSE(ParseYamlMapping("- a\n- b\n").has_value());
  EXPECT_TRUE(ParseYamlMapping("").has_value());
  // Both values are well-formed YAML, so parsing succeeds; the wrong type shows only when a getter
  // asks for a string or a bool.
  auto map = ParseYamlMapping("name: [a]\nflag: maybe\n");
  ASSERT_TRUE(map.has_value());
  std::string name;
  bool flag = false;
  EXPECT_FALSE(YamlString(*map, "name", name).has_value());
  EXPECT_FALSE(YamlBool(*map, "flag", flag).has_value());
}

TEST(ErrorTest, WrapKeepsCause) {
  Error e = Error::Wrap("parse AGENT.md", Error("missing frontmatter", ErrorCode::kInvalid));
  EXPECT_EQ(e.message(), "parse AGENT.md: missing frontmatter");
  EXPECT_TRUE(e.Has("missing frontmatter"));
  EXPECT_TRUE(e.Is(ErrorCode::kInvalid));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.Root().message(), "missing frontmatter");
}

}  // namespace
}  // namespace orv
