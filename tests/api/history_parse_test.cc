/*
 * Checks how a day's history text becomes JSON messages, how stored messages are written as a
 * response body, and what the handlers answer when the server is built with a null store. JSON
 * results are compared as whole strings, so key order and escaping count as much as the values.
 * The handler tests put files below a scratch directory and call the handlers as plain functions;
 * the message handler then reads text in the same format as the parser cases.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/workspace.h"
#include "base/json.h"
#include "support/test_support.h"

namespace orv::api {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  std::string want;  // the dumped result
};

// Test listings show the case's name, not its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseHistoryTest : public ::testing::TestWithParam<ParseCase> {};

// Comparing the dump keeps two outcomes apart: no usable block gives "null", while a block with
// empty content still gives a message.
TEST_P(ParseHistoryTest, Parses) {
  EXPECT_EQ(DumpJson(ParseHistoryMessages(GetParam().text)), GetParam().want);
}

// A piece starts at a line feed followed by "**[", and its index is the id. DayFile opens with
// that marker, so piece 0 is empty and the ids start at 1. An empty agent becomes "unknown", an
// empty role "member". One raw string needs the delimiter j because its text contains )" and would
// end there. Case names become test names, so they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHistoryTest,
    ::testing::Values(
        ParseCase{"DayFile",
                  "\n**[09:00:01] 小明** (user)\n\n写一份计划\n"
                  "\n**[09:00:05] master** (master)\n\n好的。\n\n第二段\n",
                  R"([{"id":"1","agent":"小明","role":"user","content":"写一份计划"},)"
                  R"({"id":"2","agent":"master","role":"master","content":"好的。\n\n第二段"}])"},
        ParseCase{"NamedAndEmptyHeaders",
                  "\n**[10:00:00] writer** (member)\n\nA\n\n**[10:00:01] ** ()\n\nB\n",
                  R"([{"id":"1","agent":"writer","role":"member","content":"A"},)"
                  R"({"id":"2","agent":"unknown","role":"member","content":"B"}])"},
        // Skipped pieces keep their numbers: piece 1 has no blank line, piece 2
        // no "**" after its "] ", piece 3 no "] ".
        ParseCase{"SkippedPiecesKeepNumbers",
                  "\n**[no blank line\n**[10:00] no stars\n\nx\n**[10:00]x** (a)\n\ny"
                  "\n**[10:01] bob** (master)\n\nz\n",
                  R"([{"id":"4","agent":"bob","role":"master","content":"z"}])"},
        // A file that does not begin with a block header still yields piece 0.
        ParseCase{"LeadingPiece", "**[08:00:00] amy** (user)\n\nhi\n",
                  R"([{"id":"0","agent":"amy","role":"user","content":"hi"}])"},
        // The agent is not trimmed; the role is trimmed, then loses one "("
        // and one ")".
        ParseCase{"AgentUntrimmedRoleStripped",
                  "\n**[08:00:00]  amy ** \t((member)) \n\n  spaced  \n",
                  R"j([{"id":"1","agent":" amy ","role":"(member)","content":"spaced"}])j"},
        ParseCase{"RoleWithoutBrackets", "\n**[08:00:00] amy**user\n\nhi",
                  R"([{"id":"1","agent":"amy","role":"user","content":"hi"}])"},
        ParseCase{"EmptyContent", "\n**[08:00:00] amy** (user)\n\n\n",
                  R"([{"id":"1","agent":"amy","role":"user","content":""}])"},
        ParseCase{"HtmlEscaped", "\n**[08:00:00] a<b>** (user)\n\nx & y\n",
                  R"([{"id":"1","agent":"a\u003cb\u003e","role":"user","content":"x \u0026 y"}])"},
        ParseCase{"EmptyFile", "", "null"},
        ParseCase{"NoBlocks", "just some text\nwithout headers\n", "null"},
        ParseCase{"OnlyBrokenBlocks", "\n**[10:00] a** (user)\n**[10:01] b** (user)\n", "null"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whitespace and one sign may precede the digits, and whatever follows them is ignored. A number
// that fits 64 bits but not int is clamped, as 3000000000 is to INT_MAX; one too long for 64 bits
// gives no value.
TEST(LeadingIntTest, ReadsTheLeadingNumber) {
  struct Case {
    const char* in;
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {"200", 200},
      {"20abc", 20},
      {"  7", 7},
      {"\t+5", 5},
      {"-3", -3},
      {"0", 0},
      {"007x", 7},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"x20", std::nullopt},
      {"1.5", 1},
      {"3000000000", INT_MAX},
      {"-3000000000", INT_MIN},
      {"9223372036854775807", INT_MAX},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(MessagesBodyTest, LeavesOutEmptyFields) {
  store::Message bare;
  bare.ID = 1;
  bare.Agent = "master";
  bare.Role = "master";
  bare.Content = "hi";
  store::Message full = bare;
  full.ID = 2;
  full.Filename = "plan.md";
  full.Title = "计划";
  // The field is optional and counts as present once set, so a zero is still written as
  // "group_id":0.
  full.GroupID = 0;
  full.CreatedAt = "2024-05-01 10:00:00";
  full.PartType = "document";
  EXPECT_EQ(MessagesBody({bare, full}),
            R"([{"id":1,"agent":"master","role":"master","content":"hi"},)"
            R"({"id":2,"agent":"master","role":"master","content":"hi","filename":"plan.md",)"
            R"("title":"计划","group_id":0,"created_at":"2024-05-01 10:00:00",)"
            "\"part_type\":\"document\"}]\n");
  EXPECT_EQ(MessagesBody({}), "[]\n");
}

// The body is written by hand; it must read exactly as the JSON layer would
// write the same record.
TEST(MessagesBodyTest, EncodesLikeTheJsonLayer) {
  store::Message m;
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the digits.
  m.ID = -9007199254740993;
  m.Agent = "a\"b\\c";
  m.Role = "x\x01\x1f\t";
  // The space after \xb8 is needed: a hex escape takes every hex digit that follows, and the "e"
  // of "end" is one.
  static constexpr char kContent[] = "<p>&amp;</p>\n bad \xff\xfe utf8 \xe4\xb8 end \0 nul";
  // The explicit length carries the text past its embedded NUL, and the minus one drops the
  // literal's own terminator.
  m.Content = std::string(kContent, sizeof kContent - 1);
  m.Title = "\xed\xa0\x80";  // an encoded surrogate
  m.GroupID = INT64_MAX;
  // Keys come out in the order they are assigned, so these lines must follow the field order of
  // the body.
  OrderedJson j;
  j["id"] = m.ID;
  j["agent"] = m.Agent;
  j["role"] = m.Role;
  j["content"] = m.Content;
  j["title"] = m.Title;
  j["group_id"] = *m.GroupID;
  EXPECT_EQ(MessagesBody({m, m}), JsonBody(OrderedJson::array({j, j})));
}

// The handlers of a server that runs without a store.
class NoStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::New(dir.path() / "agents", dir.path() / "skills", dir.path() / "rooms",
                         dir.path() / "users", nullptr, dir.path() / "teams");
  }
  http::Request Req(std::map<std::string, std::string> params, std::string query = "") {
    http::Request r;
    r.method = "GET";
    r.params = std::move(params);
    r.query = std::move(query);
    return r;
  }
  // Uses the local date, which must match the day the handler looks up. Ten characters and a
  // terminator fit the buffer.
  static std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }

  test::ScratchDir dir;
  std::unique_ptr<Server> server;
};

TEST_F(NoStoreTest, MessagesComeFromTodaysHistoryFile) {
  dir.Write("rooms/r/history/" + Today() + ".md",
            "\n**[10:00:00] writer** (member)\n\nA\n\n**[10:00:01] ** ()\n\nB\n");
  // limit and offset have no effect on messages read from the file: both come back, with string
  // ids where MessagesBody writes numbers.
  auto resp = getMessages(*server, Req({{"id", "r"}}, "limit=1&offset=1"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body,
            "[{\"id\":\"1\",\"agent\":\"writer\",\"role\":\"member\",\"content\":\"A\"},"
            "{\"id\":\"2\",\"agent\":\"unknown\",\"role\":\"member\",\"content\":\"B\"}]\n");
}

TEST_F(NoStoreTest, MessagesWithoutTodaysFile) {
  dir.Write("rooms/r/history/2000-01-01.md", "\n**[10:00:00] old** (user)\n\nA\n");
  dir.Write("rooms/blank/history/" + Today() + ".md", "no blocks\n");
  struct Case {
    const char* id;
    const char* body;
  };
  // A room without a file for today gives "[]", even if it has an older day, and so does "..". A
  // file that exists but holds no block passes on the parser's "null".
  for (const Case& c :
       std::vector<Case>{{"r", "[]\n"}, {"missing", "[]\n"}, {"..", "[]\n"}, {"blank", "null\n"}}) {
    auto resp = getMessages(*server, Req({{"id", c.id}}));
    EXPECT_EQ(resp.status, 200) << c.id;
    EXPECT_EQ(resp.body, c.body) << c.id;
  }
}

// Without a store, token totals and the version list still succeed, as zeros and an empty array,
// while fetching or restoring one version is an error. The refused revert must leave the workspace
// file as it was.
TEST_F(NoStoreTest, StoreEndpoints) {
  dir.Write("rooms/r/workspace/plan.md", "current");
  std::map<std::string, std::string> p = {{"id", "r"}, {"file", "plan.md"}, {"version", "1"}};
  struct Case {
    const char* name;
    http::Response (*handler)(const Server&, const http::Request&);
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"token usage", getTokenUsage, 200,
       "{\"completion_tokens\":0,\"prompt_tokens\":0,\"total_tokens\":0}\n"},
      {"versions", getFileVersions, 200, "[]\n"},
      {"version", getFileVersion, 404, "{\"error\":\"no store\"}\n"},
      {"revert", revertFileVersion, 500, "{\"error\":\"no store\"}\n"},
  };
  for (const auto& c : cases) {
    auto resp = c.handler(*server, Req(p));
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
  }
  EXPECT_EQ(ReadFile(dir.path() / "rooms/r/workspace/plan.md").value(), "current");
}

}  // namespace
}  // namespace orv::api
