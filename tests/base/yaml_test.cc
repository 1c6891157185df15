// YamlScalar: values written into hand-built YAML lines load back equal,
// plain where that is safe.
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

struct ScalarCase {
  const char* name;
  std::string value;
  bool plain;  // written as it is
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class YamlScalarTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YamlScalarTest, LoadsBackEqual) {
  const ScalarCase& c = GetParam();
  std::string written = YamlScalar(c.value);
  if (c.plain) {
    EXPECT_EQ(written, c.value);
  } else {
    EXPECT_TRUE(written.starts_with('"') && written.ends_with('"')) << written;
  }
  // As a mapping value and as a list item, the two places room.md uses.
  auto map = ParseYamlMapping("k: " + written + "\nl:\n  - " + written + "\n");
  ASSERT_TRUE(map.has_value()) << written << ": " << map.error().message();
  std::string got = "<unset>";
  ASSERT_TRUE(YamlString(*map, "k", got).has_value());
  std::vector<std::string> items;
  ASSERT_TRUE(YamlStringList(*map, "l", items).has_value());
  if (c.value.empty()) {
    EXPECT_EQ(got, "<unset>");  // "k: " is an empty value
  } else {
    EXPECT_EQ(got, c.value) << written;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], c.value) << written;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlScalarTest,
    ::testing::Values(
        // Ordinary names and colours stay as the file has always shown them.
        ScalarCase{"Word", "dev-room", true}, ScalarCase{"Chinese", "研发部", true},
        ScalarCase{"InnerBlank", "my room", true}, ScalarCase{"InnerHash", "a#b", true},
        ScalarCase{"Letter", "y", true}, ScalarCase{"Project", "project", true},
        ScalarCase{"Empty", "", true},
        // A leading "#" would start a comment.
        ScalarCase{"HashColour", "#fff", false}, ScalarCase{"LongColour", "#5865F2", false},
        ScalarCase{"CommentAfterBlank", "a #b", false}, ScalarCase{"ColonBlank", "a: b", false},
        ScalarCase{"TrailingColon", "a:", false}, ScalarCase{"LeadingBlank", " x", false},
        ScalarCase{"TrailingBlank", "x ", false}, ScalarCase{"SingleQuoted", "'q'", false},
        ScalarCase{"DoubleQuoted", "\"q\"", false}, ScalarCase{"Null", "null", false},
        ScalarCase{"Tilde", "~", false}, ScalarCase{"True", "true", false},
        ScalarCase{"Yes", "yes", false}, ScalarCase{"Integer", "12", false},
        ScalarCase{"Float", "-1.5", false}, ScalarCase{"Hex", "0x1F", false},
        ScalarCase{"Date", "2024-01-01", false}, ScalarCase{"Infinity", ".inf", false},
        ScalarCase{"Dash", "- x", false}, ScalarCase{"Flow", "[a]", false},
        ScalarCase{"Anchor", "&a", false}, ScalarCase{"Tag", "!x", false},
        ScalarCase{"Newline", "a\nb", false}, ScalarCase{"Backslash", "#a\\b", false},
        ScalarCase{"Tab", "a\tb", false}));

}  // namespace
}  // namespace orv
