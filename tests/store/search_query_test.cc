/*
 * Runs one table of user texts through the match expression builder. Words and quoted runs come
 * out as quoted phrases, so a typed OR is searched for as text; a leading minus excludes a term
 * and a trailing star stays outside the quotes as a prefix search. Text that leaves nothing to
 * look for is refused.
 */
#include "store/search_query.h"

#include <gtest/gtest.h>

namespace orv::store {
namespace {

TEST(BuildMatchQuery, UserTextBecomesQuotedPhrases) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"人工智能", "\"人工智能\""},
      {"machine learning", "\"machine\" \"learning\""},
      {"\"machine learning\" 人工", "\"machine learning\" \"人工\""},
      {"mach*", "\"mach\"*"},
      {"\"mach le\"*", "\"mach le\"*"},
      {"ai -robot -\"big data\"", "(\"ai\") NOT \"robot\" NOT \"big data\""},
      {"a\"b", "\"a\" \"b\""},
      {"say \"hi", "\"say\" \"hi\""},
      {"OR AND NEAR(x)", "\"OR\" \"AND\" \"NEAR(x)\""},
      {"col:val", "\"col:val\""},
      {"x\"\"y", "\"x\" \"y\""},
      {"a\x01"
       "b",
       "\"a\" \"b\""},
      {"- a", "\"a\""},
      {"", nullptr},
      {"  \t ", nullptr},
      {"* - \"\" !!", nullptr},
      {"-robot", nullptr},
  };
  for (const auto& c : cases) {
    auto got = BuildMatchQuery(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
      if (!got) {
        EXPECT_TRUE(got.error().Is(ErrorCode::kInvalid)) << c.text;
      }
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace orv::store
