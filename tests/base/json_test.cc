#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>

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
      {"invalid utf-8 replaced",
       DumpJson(Json(std::string("a\xff"
                                 "b"))),
       "\"a\xef\xbf\xbd"
       "b\""},
      {"null versus empty list", DumpJson(Json{{"a", nullptr}, {"b", EmptyArray()}}),
       R"({"a":null,"b":[]})"},
      {"control characters", DumpJson(Json("a\nb\"")), R"("a\nb\"")"},
  };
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

// The ordered parser gives what the library's own parser gives (order of
// first appearance, the later value of a repeated key, the same error
// texts), in time linear in the number of keys, and refuses objects past a
// key bound.
TEST(JsonTest, OrderedParseMatchesTheLibraryAndBoundsKeys) {
  const char* same[] = {
      R"({"b":1,"a":[true,null,{"z":"x","y":2.5}],"c":{"d":-3}})",
      R"({"k":1,"j":2,"k":3})",
      R"([1,"two",[],{}])",
      R"("text")",
      "18446744073709551615",
      "{\"bad\":}",
      "[1,2",
      "{} trailing",
  };
  for (const char* text : same) {
    SCOPED_TRACE(text);
    auto ours = ParseOrderedJson(text);
    std::string want;
    try {
      want = OrderedJson::parse(text).dump();
    } catch (const std::exception& e) {
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().message(), e.what());
      continue;
    }
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(ours->dump(), want);
  }

  auto object = [](size_t keys) {
    std::string t = "{";
    for (size_t i = 0; i < keys; ++i) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return t + "}";
  };
  EXPECT_TRUE(ParseOrderedJson(object(1000), 1000));
  auto over = ParseOrderedJson("[" + object(1001) + "]", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "json: an object has more than 1000 keys");
  // A repeated key does not count twice.
  EXPECT_TRUE(ParseOrderedJson(R"({"a":1,"a":2,"b":3})", 2));

  // 300 000 keys: quadratic lookups would take minutes.
  auto started = std::chrono::steady_clock::now();
  auto big = ParseOrderedJson(object(300'000));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 300'000u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orv
