/*
 * Feeds pieces of a server-sent event stream to EventStreamReader and checks the events, last
 * event id and retry delay it reports. Each piece is fed and Next is then drained, so a piece may
 * end inside a field name or between the CR and LF of one line end.
 */
#include "mcp/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::mcp {
namespace {

struct StreamCase {
  const char* name;
  std::vector<std::string> feeds;
  std::vector<std::string> events;
  std::string lastId;
  long retry;  // -1: none
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class EventStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EventStreamTest, ReadsEventsIdsAndRetry) {
  EventStreamReader r;
  std::vector<std::string> got;
  for (const auto& f : GetParam().feeds) {
    ASSERT_TRUE(r.Feed(f));
    while (auto e = r.Next()) got.push_back(*e);
  }
  EXPECT_EQ(got, GetParam().events);
  EXPECT_EQ(r.lastEventId(), GetParam().lastId);
  EXPECT_EQ(r.retryMs().value_or(-1), GetParam().retry);
}

// In SplitAndJoined, the CR and LF in separate feeds count as one line end, and "\r\r" ends the
// line and the event, giving "a\nb". The last event lacks its blank line, so neither "c" nor id 8
// is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventStreamTest,
    ::testing::Values(
        StreamCase{"OneEvent", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}, "", -1},
        // A priming event: no data, but its id and delay count.
        StreamCase{"Priming", {"id: e1\nretry: 500\ndata: \n\n"}, {}, "e1", 500},
        StreamCase{"SplitAndJoined",
                   {"id: 7\nda", "ta: a\r", "\ndata: b\r\r", "event: message\nid: 8\ndata: c\n"},
                   {"a\nb"},
                   "7",
                   -1},
        StreamCase{"CommentsAndOtherFields",
                   {": keep-alive\nevent: x\nretry: soon\ndata:x\n\nid: 9\n\n"},
                   {"x"},
                   "9",
                   -1},
        StreamCase{"LoneCarriageReturns", {"data: a\r\rdata: b\r", "\r"}, {"a", "b"}, "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventStreamLimitTest, RefusesAnOverlongLine) {
  // The line is 70 bytes against a limit of 16.
  EventStreamReader r(16);
  EXPECT_FALSE(r.Feed("data: " + std::string(64, 'x')));
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace orv::mcp
