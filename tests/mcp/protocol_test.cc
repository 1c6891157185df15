/*
 * Pins how JSON from an MCP server is read and what the client sends in return. Most tests parse a
 * literal message, check the fields or the text made from it, and then check that a malformed
 * message is refused. The progress tests go one step further: a report is parsed, turned into a
 * short text and routed by its token to the callback added for it. The last test covers the
 * opening handshake, where the server's answer decides the protocol version.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "mcp/connection.h"

namespace orv::mcp {
namespace {

// The three kinds of outcome share one string. Since "" stands for a refusal, a case cannot ask
// for a successful result with empty text.
struct CallCase {
  const char* name;
  std::string result;  // JSON
  std::string want;    // text, with "!" in front for an error result; "" refused
};
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallResultTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallResultTest, GivesText) {
  auto r = ParseCallResult(Json::parse(GetParam().result));
  if (GetParam().want.empty()) {
    EXPECT_FALSE(r);
    return;
  }
  // Asserted, not expected, because the next line dereferences the result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((r->isError ? "!" : "") + r->text, GetParam().want);
}

// Text items are joined with a newline, and other items become a bracketed label. The byte counts
// are the decoded sizes of the base64 data: "aGVsbG8=" has 8 characters with one "=" of padding,
// so 8 / 4 * 3 - 1 = 5 bytes. When the content list is empty, the structured content is given as
// JSON text instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallResultTest,
    ::testing::Values(
        CallCase{"OneText", R"({"content":[{"type":"text","text":"hi"}]})", "hi"},
        CallCase{"TextsJoined",
                 R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb"},
        CallCase{"IsError", R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "!bad"},
        CallCase{
            "OtherItemsNamed",
            R"({"content":[{"type":"image","data":"aGVsbG8=","mimeType":"image/png"},)"
            R"({"type":"audio","data":"AAAA","mimeType":"audio/wav"},)"
            R"({"type":"resource_link","uri":"file:///a","name":"a"},)"
            R"({"type":"resource","resource":{"uri":"file:///c.gz","mimeType":"application/gzip","blob":"AAECAw=="}},)"
            R"({"type":"widget"}]})",
            "[image image/png, 5 bytes]\n[audio audio/wav, 3 bytes]\n[resource_link file:///a]\n"
            "[resource file:///c.gz application/gzip, 4 bytes]\n[widget]"},
        CallCase{
            "EmbeddedTextKeepsItsUri",
            R"({"content":[{"type":"text","text":"see:"},)"
            R"({"type":"resource","resource":{"uri":"file:///b.txt","mimeType":"text/plain","text":"inside"}}]})",
            "see:\n[resource file:///b.txt text/plain]\ninside"},
        CallCase{"StructuredOnly", R"({"content":[],"structuredContent":{"n":1}})", R"({"n":1})"},
        CallCase{"NotAnObject", R"([1])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsPageTest, ReadsToolsAndCursor) {
  auto page = ParseToolsPage(Json::parse(R"({"tools":[
      {"name":"a","description":"A","inputSchema":{"type":"object","properties":{"x":{}}}},
      {"description":"no name"},
      {"name":"b"}],"nextCursor":"2"})"));
  ASSERT_TRUE(page);
  // The entry without a name is skipped and does not fail the page, so "b" moves up to index 1.
  ASSERT_EQ(page->tools.size(), 2u);
  EXPECT_EQ(page->tools[0].name, "a");
  EXPECT_EQ(page->tools[0].description, "A");
  // Keys come out sorted, so "properties" stands before "type" although the input has them the
  // other way round.
  EXPECT_EQ(page->tools[0].inputSchema.dump(), R"({"properties":{"x":{}},"type":"object"})");
  // A tool without a schema takes no arguments.
  EXPECT_EQ(page->tools[1].inputSchema.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(page->nextCursor, "2");

  // An empty cursor counts as none, so this page is the last one.
  auto last = ParseToolsPage(Json::parse(R"({"tools":[],"nextCursor":""})"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->nextCursor);
  // "tools" has to be an array; an object in its place refuses the whole page.
  EXPECT_FALSE(ParseToolsPage(Json::parse(R"({"tools":{}})")));
}

TEST(ToolsPageTest, LeavesOutToolsThatOnlyRunAsTasks) {
  auto page = ParseToolsPage(Json::parse(R"({"tools":[
      {"name":"task","execution":{"taskSupport":"required"}},
      {"name":"either","execution":{"taskSupport":"optional"}},
      {"name":"plain"}]})"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->tools.size(), 2u);
  EXPECT_EQ(page->tools[0].name, "either");
  // A tool that requires task support is left out of the list, but its name is kept here. Optional
  // support does not exclude a tool.
  EXPECT_EQ(page->taskOnly, std::vector<std::string>{"task"});
}

TEST(ProgressTest, ParsesAndShows) {
  struct Case {
    const char* params;
    const char* want;  // "" when refused
  };
  // A total gives "2/5" and a missing total just "3". At progress 0 with a message, only the
  // message is shown. A missing token or a progress value that is not a number is refused.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"progressToken":"t","progress":2,"total":5})", "2/5"},
           {R"({"progressToken":7,"progress":0.5,"message":"copying"})", "0.5 copying"},
           {R"({"progressToken":"t","progress":0,"message":"starting"})", "starting"},
           {R"({"progressToken":"t","progress":3})", "3"},
           {R"({"progress":1})", ""},
           {R"({"progressToken":"t","progress":"1"})", ""}}) {
    auto p = ParseProgress(Json::parse(c.params));
    // Tests the first character, so this is true for the empty string that marks a refusal.
    if (!*c.want) {
      EXPECT_FALSE(p) << c.params;
      continue;
    }
    ASSERT_TRUE(p) << c.params;
    EXPECT_EQ(ProgressText(*p), c.want) << c.params;
  }
  // A numeric token becomes its decimal text, so tokens of both JSON types can be compared as
  // strings.
  EXPECT_EQ(ParseProgress(Json::parse(R"({"progressToken":7,"progress":1})"))->token, "7");
  EXPECT_EQ(CallParams("t", Json::object(), "orvanta-1").dump(),
            R"({"_meta":{"progressToken":"orvanta-1"},"arguments":{},"name":"t"})");
}

TEST(ProgressRoutesTest, RoutesByTokenAndThinsABurst) {
  ProgressRoutes routes;
  std::vector<std::string> a, b;
  routes.Add("a", [&](const Progress& p) { a.push_back(ProgressText(p)); });
  routes.Add("7", [&](const Progress& p) { b.push_back(ProgressText(p)); });
  // All of these arrive in one quick burst, and 98 of the 100 reports are expected to be dropped.
  // The final one, where progress equals the total, still has to come through.
  for (int i = 1; i <= 100; ++i)
    routes.Deliver(Json{{"progressToken", "a"}, {"progress", i}, {"total", 100}});
  // The number 7 finds the route added under the string "7".
  routes.Deliver(Json{{"progressToken", 7}, {"progress", 1}});
  // A token without a route reaches neither callback.
  routes.Deliver(Json{{"progressToken", "unknown"}, {"progress", 1}});
  // The first and the last of a burst.
  EXPECT_EQ(a, (std::vector<std::string>{"1/100", "100/100"}));
  EXPECT_EQ(b, std::vector<std::string>{"1"});
  // Once the route is removed, even a report that completes the total no longer reaches the
  // callback.
  routes.Remove("a");
  routes.Deliver(Json{{"progressToken", "a"}, {"progress", 100}, {"total", 100}});
  EXPECT_EQ(a.size(), 2u);
}

TEST(ResourcesTest, ReadResultAndCapability) {
  auto text = ParseReadResourceResult(Json::parse(R"({"contents":[
      {"uri":"file:///a.txt","mimeType":"text/plain","text":"alpha"},
      {"uri":"file:///b.bin","blob":"AAAA"}]})"));
  ASSERT_TRUE(text);
  // A text entry gets its label and then its text. A blob gets only the label with its decoded
  // size, and the type is left out when the server gave none.
  EXPECT_EQ(*text, "[resource file:///a.txt text/plain]\nalpha\n[resource file:///b.bin, 3 bytes]");
  EXPECT_FALSE(ParseReadResourceResult(Json::parse(R"({"contents":{}})")));
  EXPECT_TRUE(OffersResources(Json::parse(R"({"capabilities":{"resources":{}}})")));
  EXPECT_FALSE(OffersResources(Json::parse(R"({"capabilities":{"tools":{}}})")));
}

TEST(InitializeTest, AsksForTheVersionAndNamesTheClient) {
  EXPECT_EQ(
      InitializeParams().dump(),
      R"({"capabilities":{},"clientInfo":{"name":"orvanta","version":"0.1.0"},"protocolVersion":"2025-06-18"})");
  // The server may answer with a version other than the one asked for, as long as the client knows
  // it; the answered version is what the check returns.
  EXPECT_EQ(CheckInitializeResult(Json::parse(R"({"protocolVersion":"2024-11-05"})")).value(),
            "2024-11-05");
  // An answer that names no version is refused as well.
  EXPECT_FALSE(CheckInitializeResult(Json::parse(R"({"capabilities":{}})")));
  // A version this client does not know is refused.
  auto old = CheckInitializeResult(Json::parse(R"({"protocolVersion":"1999-01-01"})"));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(),
            "initialize: the server speaks protocol version \"1999-01-01\", which this client "
            "does not support");
}

}  // namespace
}  // namespace orv::mcp
