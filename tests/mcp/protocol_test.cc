/*
 * Checks how the payloads of MCP messages are read and built, without a connection. Call results
 * are flattened to plain text through a table of JSON inputs, a page of the tool list is read
 * together with its cursor, and the initialize exchange is pinned from both sides. Malformed
 * payloads must come back as errors rather than as empty values.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/protocol.h"

namespace orv::mcp {
namespace {

struct CallCase {
  const char* name;
  std::string result;  // JSON
  std::string want;    // text, with "!" in front for an error result; "" refused
};
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CallResultTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallResultTest, GivesText) {
  auto r = ParseCallResult(Json::parse(GetParam().result));
  // An empty want stands for a refusal, so a result with empty text cannot be expressed in this
  // table.
  if (GetParam().want.empty()) {
    EXPECT_FALSE(r);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((r->isError ? "!" : "") + r->text, GetParam().want);
}

// Text items are joined by a line feed, and items that cannot be shown as text leave a bracketed
// note with their type. Structured content is used as text when the content list is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallResultTest,
    ::testing::Values(
        CallCase{"OneText", R"({"content":[{"type":"text","text":"hi"}]})", "hi"},
        CallCase{"TextsJoined", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
                 "a\nb"},
        CallCase{"IsError", R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "!bad"},
        CallCase{"OtherItemsNamed",
                 R"({"content":[{"type":"image","data":"..","mimeType":"image/png"},)"
                 R"({"type":"resource_link","uri":"file:///a"},)"
                 R"({"type":"resource","resource":{"uri":"file:///b","text":"inside"}}]})",
                 "[image image/png]\n[resource_link file:///a]\ninside"},
        CallCase{"StructuredOnly", R"({"content":[],"structuredContent":{"n":1}})", R"({"n":1})"},
        CallCase{"NotAnObject", R"([1])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToolsPageTest, ReadsToolsAndCursor) {
  auto page = ParseToolsPage(Json::parse(R"({"tools":[
      {"name":"a","description":"A","inputSchema":{"type":"object","properties":{"x":{}}}},
      {"description":"no name"},
      {"name":"b"}],"nextCursor":"2"})"));
  ASSERT_TRUE(page);
  // The entry without a name is skipped, and the rest of the page is kept: three entries give two
  // tools.
  ASSERT_EQ(page->tools.size(), 2u);
  EXPECT_EQ(page->tools[0].name, "a");
  EXPECT_EQ(page->tools[0].description, "A");
  // Json sorts object keys when dumping, so "properties" comes before "type" although the input
  // has them the other way round.
  EXPECT_EQ(page->tools[0].inputSchema.dump(), R"({"properties":{"x":{}},"type":"object"})");
  // A tool without a schema takes no arguments.
  EXPECT_EQ(page->tools[1].inputSchema.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(page->nextCursor, "2");

  auto last = ParseToolsPage(Json::parse(R"({"tools":[],"nextCursor":""})"));
  ASSERT_TRUE(last);
  // An empty cursor counts as no cursor. Taken as a value, it would make a caller ask for another
  // page.
  EXPECT_FALSE(last->nextCursor);
  EXPECT_FALSE(ParseToolsPage(Json::parse(R"({"tools":{}})")));
}

TEST(InitializeTest, AsksForTheVersionAndNamesTheClient) {
  EXPECT_EQ(InitializeParams().dump(),
            R"({"capabilities":{},"clientInfo":{"name":"orvanta","version":"0.1.0"},"protocolVersion":"2025-06-18"})");
  // The server may answer with a version other than the one asked for, and that answer is what is
  // returned. Leaving the version out is an error.
  EXPECT_EQ(CheckInitializeResult(Json::parse(R"({"protocolVersion":"2024-11-05"})")).value(),
            "2024-11-05");
  EXPECT_FALSE(CheckInitializeResult(Json::parse(R"({"capabilities":{}})")));
}

}  // namespace
}  // namespace orv::mcp
