/*
 * Covers three parts of the JSON-RPC layer: the encoders are compared with exact output,
 * ParseMessage runs over a table of accepted and refused lines, and LineBuffer is fed chunks that
 * cut lines at awkward places. Parsed messages are flattened by describe so that one string checks
 * kind, id, method and payload together. The LineBuffer cases also check how many lines were
 * dropped.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::mcp {
namespace {

TEST(EncodeTest, OneCompactLinePerMessage) {
  Json params;
  params["text"] = "two\nlines <b>";
  // The line feed inside a value is escaped: the only one ends the line.
  EXPECT_EQ(EncodeRequest(7, "tools/call", params),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\","
            "\"params\":{\"text\":\"two\\nlines \\u003cb\\u003e\"}}\n");
  // Null params leave the member out altogether instead of writing "params":null.
  EXPECT_EQ(EncodeNotification("notifications/initialized", Json()),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // The id is echoed with its JSON type, so the string "s1" keeps its quotes, and an empty object
  // still appears as a result.
  EXPECT_EQ(EncodeResult(Json("s1"), Json::object()),
            "{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"result\":{}}\n");
  EXPECT_EQ(EncodeError(Json(3), kMethodNotFound, "no"),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"no\"}}\n");
}

struct ParseCase {
  const char* name;
  std::string line;
  // "" when the line must be refused; else kind:id:method:result-or-error.
  std::string want;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The id is dumped as JSON, which keeps the string "p1" apart from a number. A response has no
// method, so its string shows two colons in a row, as in "response:1::null".
std::string describe(const Message& m) {
  const char* kind = m.kind == Message::Kind::kResponse  ? "response"
                     : m.kind == Message::Kind::kRequest ? "request"
                                                         : "notification";
  std::string out = std::string(kind) + ":" + (m.id.is_null() ? "" : m.id.dump()) + ":" + m.method;
  // Errors are handled before the kind is looked at, since an error response has no result worth
  // printing.
  if (m.error) return out + ":error " + std::to_string(m.error->code) + " " + m.error->message;
  if (m.kind == Message::Kind::kResponse) return out + ":" + m.result.dump();
  return out + ":" + m.params.dump();
}

class ParseMessageTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMessageTest, Sorts) {
  auto m = ParseMessage(GetParam().line);
  if (GetParam().want.empty()) {
    // The streamed text is evaluated only if the check fails, that is, when `m` does hold a
    // message, so dereferencing it here is valid.
    EXPECT_FALSE(m) << describe(*m);
  } else {
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(describe(*m), GetParam().want);
  }
}

// Presence and value are told apart: a null result is still a result, whereas a response with
// neither result nor error is refused. A null id counts as no id and makes the message a
// notification, and absent params read as null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMessageTest,
    ::testing::Values(
        ParseCase{"Result", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})",
                  R"(response:1::{"ok":true})"},
        ParseCase{"NullResultIsAResult", R"({"jsonrpc":"2.0","id":2,"result":null})",
                  "response:2::null"},
        ParseCase{"Error", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"down"}})",
                  "response:3::error -32000 down"},
        // A server may end its lines with CR LF.
        ParseCase{"CarriageReturn", "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\r",
                  "response:4::{}"},
        ParseCase{"ServerRequest", R"({"jsonrpc":"2.0","id":"p1","method":"ping"})",
                  "request:\"p1\":ping:null"},
        ParseCase{"Notification",
                  R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})",
                  R"(notification::notifications/message:{"data":"x"})"},
        ParseCase{"NullIdIsANotification", R"({"jsonrpc":"2.0","id":null,"method":"n"})",
                  "notification::n:null"},
        // Junk a server prints on stdout is refused, never taken for an answer.
        ParseCase{"NotJson", "this line is not JSON", ""},
        ParseCase{"HalfAnObject", "{\"half\": ", ""},
        ParseCase{"Batch", R"([{"jsonrpc":"2.0","id":1,"result":{}}])", ""},
        ParseCase{"NoVersion", R"({"id":1,"result":{}})", ""},
        ParseCase{"WrongVersion", R"({"jsonrpc":"1.0","id":1,"result":{}})", ""},
        ParseCase{"ResultAndError",
                  R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":""}})", ""},
        ParseCase{"NeitherResultNorError", R"({"jsonrpc":"2.0","id":1})", ""},
        ParseCase{"ErrorWithoutCode", R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})", ""},
        ParseCase{"MethodNotAString", R"({"jsonrpc":"2.0","id":1,"method":5})", ""},
        ParseCase{"RequestWithObjectId", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", ""},
        ParseCase{"NoMethodNoId", R"({"jsonrpc":"2.0"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
  const char* name;
  std::vector<std::string> feeds;
  std::vector<std::string> want;
  // Counts whole lines, not bytes; cases that drop nothing leave it out.
  size_t dropped = 0;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineBufferTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineBufferTest, Splits) {
  // The limit of 10 is what the long cases in the table are built around.
  LineBuffer b(10);
  std::vector<std::string> got;
  // Draining after each feed, rather than once at the end, also checks that an unfinished line
  // survives calls to Next.
  for (const auto& f : GetParam().feeds) {
    b.Feed(f);
    while (auto l = b.Next()) got.push_back(*l);
  }
  EXPECT_EQ(got, GetParam().want);
  EXPECT_EQ(b.dropped(), GetParam().dropped);
}

// In LongLineDropped the first 12 bytes already pass the limit without a line feed, so "cdef" and
// "gh" belong to the same line and are discarded with it; the count is 1 and "ok" follows. The
// line feed is not counted, so ten characters still fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineBufferTest,
    ::testing::Values(LineCase{"TwoLinesInOneRead", {"a\nbb\n"}, {"a", "bb"}},
                      LineCase{"LineAcrossReads", {"ab", "c", "d\ne"}, {"abcd"}},
                      LineCase{"EmptyLinesKept", {"\n\nx\n"}, {"", "", "x"}},
                      LineCase{"NoLineFeedYet", {"partial"}, {}},
                      // A line over the limit is dropped whole, even across reads, and the
                      // next one comes through.
                      LineCase{"LongLineDropped", {"0123456789ab", "cdef", "gh\nok\n"}, {"ok"}, 1},
                      LineCase{"LongLineInOneRead", {"0123456789abc\nok\n"}, {"ok"}, 1},
                      LineCase{"ExactlyTheLimit", {"0123456789\n"}, {"0123456789"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::mcp
