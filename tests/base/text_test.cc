/*
 * Checks the UTF-8 text helpers: counting and cutting go by code point, trimming knows Unicode
 * blanks, and splitting has a limit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Each byte of an invalid sequence counts as one character: "\xe4\xbd", the first two of the three
// bytes of 你, gives 2.
TEST(TextTest, CountsCodePointsNotBytes) {
  struct Case {
    std::string_view in;
    size_t chars;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"你好", 2}, {"a你b", 3}, {"\xff", 1}, {"\xe4\xbd", 2}, {"😀", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CountChars(c.in), c.chars) << c.in;
}

TEST(TextTest, TruncatesAtCodePointBoundaries) {
  EXPECT_EQ(TruncateChars("你好世界", 2), "你好");
  EXPECT_EQ(TruncateChars("ab", 5), "ab");
  EXPECT_EQ(TruncateChars("a你", 1), "a");
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(Trim("  a b \n"), "a b");
  EXPECT_EQ(Trim("\u3000你好\u3000"), "你好");
  EXPECT_EQ(Trim("\t\r\n"), "");
  EXPECT_EQ(Trim("x\xa0"), "x\xa0");  // a stray byte is not white space
}

TEST(TextTest, SplitN) {
  auto parts = SplitN("a---b---c---d", "---", 3);
  // With a limit of 3 the last piece keeps the rest, separators included.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "c---d");
  EXPECT_EQ(SplitN("abc", "---", 3).size(), 1u);
}

}  // namespace
}  // namespace orv
