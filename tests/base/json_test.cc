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
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonTest, BodyEndsWithLineFeed) {
  EXPECT_EQ(JsonBody(Json{{"status", "ok"}}), "{\"status\":\"ok\"}\n");
}

TEST(JsonTest, ParseErrorsAreValues) {
  auto bad = ParseJson("{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorCode::kInvalid));
  EXPECT_FALSE(bad.error().message().empty());
  auto good = ParseJson(R"({"a":[1,2]})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)["a"][1], 2);
}

}  // namespace
}  // namespace orv
