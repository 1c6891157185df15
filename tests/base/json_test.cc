/*
 * Pins the exact bytes the JSON writer produces and the limits of the parser. Values go through
 * DumpJson or JsonBody and are compared as text, so key order, escaping and the final line feed
 * all count. The parsing tests get either a value or an Error back, and check which one it is
 * before they use it.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(JsonTest, DumpRules) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"dictionary keys sorted", DumpJson(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {"record keeps field order",
       DumpJson(OrderedJson{{"type", "x"}, {"room_id", "r"}, {"agent", "a"}}),
       R"({"type":"x","room_id":"r","agent":"a"})"},
      {"html characters escaped", DumpJson(Json{{"k<&>", "<b>&</b>"}}),
       R"({"k\u003c\u0026\u003e":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"chinese kept as is", DumpJson(Json("你好")), "\"你好\""},
      {"invalid utf-8 replaced", DumpJson(Json(std::string("a\xff" "b"))), "\"a\xef\xbf\xbd" "b\""},
      {"null versus empty list", DumpJson(Json{{"a", nullptr}, {"b", EmptyArray()}}),
       R"({"a":null,"b":[]})"},
      {"control characters", DumpJson(Json("a\nb\"")), R"("a\nb\"")"},
  };
  // The got column was filled while the table was built, so this loop only compares strings, and
  // the case name is what identifies a failing row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonTest, BodyEndsWithLineFeed) {
  EXPECT_EQ(JsonBody(Json{{"status", "ok"}}), "{\"status\":\"ok\"}\n");
}

// Malformed text comes back as a kInvalid error with a message, not as an exception the caller has
// to catch.
TEST(JsonTest, ParseErrorsAreValues) {
  auto bad = ParseJson("{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorCode::kInvalid));
  EXPECT_FALSE(bad.error().message().empty());
  auto good = ParseJson(R"({"a":[1,2]})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["a"][1], 2);
}

// The nesting limit holds before parsing, so no deep value ever exists;
// brackets inside strings are text.
TEST(JsonTest, NestingLimit) {
  // nest(3) gives "[[[]]]", which is 3 levels deep.
  auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* name;
    std::string text;
    // Counting stops one past the limit, so 10 000 brackets are reported as 65, not 10000.
    size_t depth;
    bool parses;
  } cases[] = {
      {"scalar", "1", 0, true},
      {"64 levels parse", nest(64), 64, true},
      {"65 levels are refused", nest(65), 65, false},
      {"10 000 levels are refused at once", nest(10000), 65, false},
      {"objects count like arrays", R"({"a":{"b":{"c":[]}}})", 4, true},
      {"brackets inside strings are text", "[\"[[[[{{{{\"]", 1, true},
      {"an escaped quote stays inside the string", R"(["\"[[[", "]"])", 1, true},
      {"a backslash before the closing quote", R"(["\\", [1]])", 2, true},
      {"unbalanced closers do not underflow", "]]]]" + nest(3), 3, false},
      // The parser would stop at the NUL and take the text before it.
      {"a NUL byte ends nothing: refused", std::string("[1]\0[[", 6), 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNestingDepth(c.text), c.depth) << c.name;
    auto parsed = ParseOrderedJson(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.name;
    // Only the depth refusals must carry this message. The unbalanced and NUL rows fail too, but
    // at depths 3 and 2, so only has_value() is checked for them.
    if (c.depth > kMaxJsonDepth) {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().message(), "json: nesting deeper than 64 levels") << c.name;
      EXPECT_TRUE(parsed.error().Is(ErrorCode::kInvalid)) << c.name;
    }
  }
}

}  // namespace
}  // namespace orv
