/*
 * Takes a price table from JSON text to memory, to disk and back. PricesFromJson does the checking
 * and refuses a bad table with kInvalid, SavePrices and LoadPrices work on a directory, and
 * PricesToJson gives a form in which two tables can be compared. The tests that touch the disk use
 * their own scratch directory.
 */
#include "user/prices.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "support/test_support.h"

namespace orv::user {
namespace {

TEST(Prices, RoundTripThroughTheFile) {
  test::ScratchDir dir;
  // Nothing has been saved yet: a directory without a price file loads as an empty table, not as
  // an error.
  auto empty = LoadPrices(dir.path());
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->Models.empty());

  auto j = ParseOrderedJson(
      R"({"currency":"¥","models":[{"model":"DeepSeek-Chat","input":2,"output":8,"cached_input":0.5},)"
      R"({"model":"demo","input":0,"output":1.25}]})");
  ASSERT_TRUE(j.has_value());
  auto t = PricesFromJson(*j);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(SavePrices(dir.path(), *t));
  auto back = LoadPrices(dir.path());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(PricesToJson(*back), PricesToJson(*t));
  ASSERT_EQ(back->Models.size(), 2u);
  EXPECT_EQ(back->Currency, "¥");
  EXPECT_EQ(back->Models[0].Model, "DeepSeek-Chat");  // the name as written
  EXPECT_EQ(back->Models[0].CachedInput, 0.5);
  // A missing cached_input stays unset instead of becoming 0, so the two can be told apart.
  EXPECT_FALSE(back->Models[1].CachedInput.has_value());
}

TEST(Prices, BadTablesAreRefusedWithTheReason) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "prices must be an object"},
      {R"({"models":{"a":1}})", "models must be a list"},
      {R"({"models":[{"input":1,"output":1}]})", "each price needs a model name"},
      {R"({"models":[{"model":"a","input":-1,"output":1}]})", "price input of a must be a number"},
      {R"({"models":[{"model":"a","input":1,"output":"2"}]})",
       "price output of a must be a number"},
      {R"({"models":[{"model":"a","input":1,"output":1e9}]})",
       "price output of a must be a number"},
      {R"({"models":[{"model":"a","input":1,"output":1,"cached_input":true}]})",
       "price cached_input of a"},
      {R"({"models":[{"model":"a","input":1,"output":1},{"model":"a","input":2,"output":2}]})",
       "model a has two prices"},
      {R"({"currency":7})", "currency must be a short text"},
  };
  for (const auto& c : cases) {
    // The text has to parse as JSON first, so the refusal below is known to come from
    // PricesFromJson. Even 1e9, a valid number, is refused as an output price, so there is an
    // upper limit too.
    auto j = ParseOrderedJson(c.json);
    ASSERT_TRUE(j.has_value()) << c.json;
    auto t = PricesFromJson(*j);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_EQ(t.error().code(), ErrorCode::kInvalid) << c.json;
    EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
  }
}

TEST(Prices, AnUnreadableFileIsAnErrorNotAnEmptyTable) {
  test::ScratchDir dir;
  // The file exists but is not JSON, which must not look like the missing file that loads as
  // empty.
  ASSERT_TRUE(WriteFile(dir.path() / kPricesFile, "{not json"));
  auto t = LoadPrices(dir.path());
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message().find("parse PRICES.json"), std::string::npos);
}

}  // namespace
}  // namespace orv::user
