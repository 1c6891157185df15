/*
 * Checks that YAML parsing and definition file reading refuse input that is too large, either in
 * its own bytes or in what its aliases expand to. A helper builds documents with one anchor and a
 * chosen number of aliases. A refusal counts only when its code is kTooLarge, so a syntax error
 * cannot pass for a working bound.
 */
#include <gtest/gtest.h>

#include "base/frontmatter.h"
#include "base/yaml.h"
#include "support/test_support.h"

namespace orv {
namespace {

// The expansion is about anchorBytes times aliases: (1000, 1000) is some 5 KB of text that stands
// for 1 MB, while (4, 2000) stands for 8 KB, about its own size.
std::string aliasDoc(size_t anchorBytes, size_t aliases) {
  std::string out = "anchor: &a \"" + std::string(anchorBytes, 'x') + "\"\nskills: [";
  for (size_t i = 0; i < aliases; ++i) out += i ? ", *a" : "*a";
  return out + "]\n";
}

// Aliases are fine while what they stand for stays a small multiple of the
// text; past that, and past the size bound, the document is refused.
TEST(YamlTest, ExpansionAndSizeBounds) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"a few aliases", aliasDoc(100, 10), true},
      {"many small aliases", aliasDoc(4, 2000), true},
      {"100 KB anchor, 10 000 aliases", aliasDoc(100000, 10000), false},
      {"1 KB anchor, 1 000 aliases", aliasDoc(1000, 1000), false},
      {"a self-referencing anchor (a cycle)", "a: &x [*x, *x]\n", false},
      {"larger than 1 MiB", "k: " + std::string(kMaxDefinitionBytes, 'v') + "\n", false},
  };
  for (const auto& c : cases) {
    auto got = ParseYamlMapping(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().message());
    if (!c.ok && got.error().Is(ErrorCode::kTooLarge)) continue;
    if (!c.ok) ADD_FAILURE() << c.name << " failed for another reason: " << got.error().message();
  }
}

TEST(YamlTest, DefinitionFilesPastTheBoundAreNotRead) {
  test::ScratchDir d;
  auto p = d.Write("AGENT.md", std::string(kMaxDefinitionBytes + 1, 'x'));
  auto got = ReadDefinitionFile(p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorCode::kTooLarge));
  EXPECT_TRUE(ReadDefinitionFile(d.Write("SOUL.md", "ok")).has_value());
}

}  // namespace
}  // namespace orv
