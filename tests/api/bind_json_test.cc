// Request body binding: every handler decodes its body through BindJson, so
// the rules pinned here hold for all of them.
#include <gtest/gtest.h>

#include <string>

#include "api/rest.h"
#include "base/json.h"

namespace orv::api {
namespace {

struct BindCase {
  const char* name;
  std::string body;
  int status;        // 0: bound
  std::string want;  // the bound object dumped, or the answer's body
};

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class BindJsonTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindJsonTest, Binds) {
  const BindCase& c = GetParam();
  http::Request req;
  req.method = "PUT";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = c.body;
  auto got = BindJson(req);
  if (c.status == 0) {
    ASSERT_TRUE(got.has_value()) << got.error().body;
    EXPECT_EQ(DumpJson(*got), c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << DumpJson(*got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().body, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindJsonTest,
    ::testing::Values(
        // Keys match without regard to ASCII case: {"Content": …} is "content".
        BindCase{"KeyCaseFolded", R"({"Content":"new","API_Key_Env":"K"})", 0,
                 R"({"content":"new","api_key_env":"K"})"},
        // Of two keys that fold alike the later one wins, as it would for one key given twice.
        BindCase{"LaterFoldedKeyWins", R"({"content":"a","CONTENT":"b"})", 0, R"({"content":"b"})"},
        BindCase{"EarlierExactKeyLoses", R"({"TEAM":"a","team":"b"})", 0, R"({"team":"b"})"},
        // Only the object's own keys fold: nested values, and non-ASCII
        // letters, are kept as sent.
        BindCase{"NestedKeysKept", R"({"Outer":{"Inner":1},"Ä":"x"})", 0,
                 R"({"outer":{"Inner":1},"Ä":"x"})"},
        BindCase{"EmptyBody", "", 0, "{}"}, BindCase{"NullBody", "null", 0, "{}"},
        BindCase{"NotAnObject", "[1]", 400,
                 "{\"message\":\"json: cannot unmarshal array into an object\"}\n"}));

TEST(BindJsonTest, OtherContentTypeIs415) {
  http::Request req;
  req.headers = {{"Content-Type", "text/plain"}};
  req.body = R"({"content":"x"})";
  auto got = BindJson(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 415);
}

}  // namespace
}  // namespace orv::api
