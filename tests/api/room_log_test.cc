// The resume bookkeeping of one room and the `since` of the WebSocket URL.
#include "api/room_log.h"

#include <gtest/gtest.h>

#include "api/resume.h"
#include "api/wire.h"
#include "base/json.h"

namespace orv::api {
namespace {

// Builds an agent_message of room "r". With streaming true it is a fragment of text; with false it
// is the event that closes the agent's stream.
room::Event Agent(std::string agent, std::string role, std::string content, bool streaming) {
  room::Event e;
  e.Type = std::string(room::event::kAgentMessage);
  e.RoomID = "r";
  e.Agent = std::move(agent);
  e.Role = std::move(role);
  e.Content = std::move(content);
  e.Streaming = streaming;
  return e;
}

// Hands the log both the event and its encoded form, and returns the number the log gave it.
uint64_t Add(RoomLog& log, const room::Event& e) { return log.Append(e, EncodeForWire(e)); }

// Keeps just the numbers visited, in the order of the visit, so comparing the result checks the
// replay's order as well as its extent.
std::vector<uint64_t> After(const RoomLog& log, uint64_t since) {
  std::vector<uint64_t> out;
  log.ForEachAfter(since, [&](uint64_t s, const http::OutMessage&) { out.push_back(s); });
  return out;
}

TEST(RoomLog, NumbersFromOneAndReplaysWhatIsHeld) {
  RoomLog log(3);
  EXPECT_EQ(log.last(), 0u);
  // An empty log can serve a client that has seen nothing, because nothing was missed.
  EXPECT_TRUE(log.CanReplay(0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Add(log, Agent("b", "master", "x", true)), i + 1u);
  // Held: 3, 4, 5. After 2 everything is there; after 1, event 2 is gone.
  EXPECT_TRUE(log.CanReplay(2));
  EXPECT_FALSE(log.CanReplay(1));
  EXPECT_TRUE(log.CanReplay(5));   // nothing missed
  EXPECT_FALSE(log.CanReplay(6));  // from the future
  EXPECT_EQ(After(log, 2), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(After(log, 4), (std::vector<uint64_t>{5}));
  EXPECT_TRUE(After(log, 5).empty());
}

TEST(RoomLog, ByteBoundEvictsOldest) {
  // Ten events stay far below the count bound of 1000, so only the bound of 400 bytes can evict
  // here. Four events of 100 characters each, plus their JSON, no longer fit, which leaves at most
  // three.
  RoomLog log(1000, 400);
  for (int i = 0; i < 10; ++i) Add(log, Agent("b", "master", std::string(100, 'x'), true));
  EXPECT_FALSE(log.CanReplay(1));
  EXPECT_TRUE(log.CanReplay(9));
  // Counting from 0 visits whatever is still held, even though the events right after 0 are gone;
  // CanReplay is what tells a caller about such a gap.
  EXPECT_LE(After(log, 0).size(), 3u);
}

TEST(RoomLog, OpenStreamsHoldTheTextSoFar) {
  RoomLog log;
  // The two agents' fragments are interleaved on purpose: the text is gathered per agent, so
  // events 1 and 3 join to "你好" although w's "a" came between them.
  Add(log, Agent("boss", "master", "你", true));
  Add(log, Agent("w", "member", "a", true));
  Add(log, Agent("boss", "master", "好", true));
  Add(log, Agent("w", "tool_use", "thinking", true));  // a status, not text
  auto open = log.OpenStreams();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].agent, "boss");
  EXPECT_EQ(open[0].content, "你好");
  EXPECT_EQ(open[1].content, "a");
  // The closing event ends a stream; "pending" ends all of them.
  Add(log, Agent("boss", "master", "", false));
  ASSERT_EQ(log.OpenStreams().size(), 1u);
  // This status names no agent, yet it must end w's stream, which never got a closing event of its
  // own.
  room::Event pending;
  pending.Type = std::string(room::event::kRoomStatus);
  pending.Status = "pending";
  Add(log, pending);
  EXPECT_TRUE(log.OpenStreams().empty());
}

TEST(RoomLog, AnApprovalWaitsUntilTheStatusLeavesWaiting) {
  auto status = [](const char* st) {
    room::Event e;
    e.Type = std::string(room::event::kRoomStatus);
    e.Status = st;
    return e;
  };
  room::Event request;
  request.Type = std::string(room::event::kApprovalRequest);
  request.Proposed.push_back({"alice", "调研"});
  // (events after the request, whether one still waits)
  const std::vector<std::pair<std::vector<const char*>, bool>> cases = {
      {{}, true},
      {{"waiting"}, true},
      {{"waiting", "working"}, false},
      {{"waiting", "pending"}, false}};
  // Each case starts from a fresh log. A "waiting" status leaves the request pending, while any
  // other status listed after it, "working" or "pending", clears it.
  for (const auto& [after, waits] : cases) {
    RoomLog log;
    EXPECT_FALSE(log.PendingApproval().text);
    Add(log, request);
    for (const char* st : after) Add(log, status(st));
    ASSERT_EQ(static_cast<bool>(log.PendingApproval().text), waits) << after.size();
    if (waits) {
      // The text is the encoded event, and the search works on it directly because the encoding
      // keeps non-ASCII letters unescaped.
      EXPECT_NE(log.PendingApproval().text->find("调研"), std::string::npos);
    }
  }
}

// When ok is false only the error message is checked, so the fields after it count for nothing in
// those rows.
struct SinceCase {
  const char* name;
  std::string query;
  bool ok;
  bool present;
  uint64_t since;
  std::string epoch;
};
void PrintTo(const SinceCase& c, std::ostream* os) { *os << c.name; }
class SinceTest : public ::testing::TestWithParam<SinceCase> {};

TEST_P(SinceTest, Parses) {
  const auto& c = GetParam();
  http::Request req;
  req.query = c.query;
  auto r = ParseResume(req);
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
  if (!c.ok) {
    EXPECT_NE(r.error().message().find("invalid since"), std::string::npos);
    return;
  }
  // Two layers are told apart: the outer result fails on a malformed number, while the inner
  // optional is empty when the query has no since key at all.
  ASSERT_EQ(r->has_value(), c.present);
  if (!c.present) return;
  // Numbers beyond the range are capped, not refused: 18446744073709551615 comes back as 2^63,
  // which is above any number a log hands out, so it is treated like one from the future.
  EXPECT_EQ((*r)->since, c.since);
  EXPECT_EQ((*r)->epoch, c.epoch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinceTest,
    ::testing::Values(
        SinceCase{"Absent", "", true, false, 0, ""},
        SinceCase{"OtherKeysOnly", "sincere=1&x=2", true, false, 0, ""},
        SinceCase{"Zero", "since=0", true, true, 0, ""},
        SinceCase{"WithEpoch", "x=1&since=42&epoch=ab12", true, true, 42, "ab12"},
        SinceCase{"Empty", "since=", false, true, 0, ""},
        SinceCase{"BareKey", "since", false, true, 0, ""},
        SinceCase{"Negative", "since=-1", false, true, 0, ""},
        SinceCase{"Plus", "since=%2B1", false, true, 0, ""},
        SinceCase{"Garbage", "since=abc", false, true, 0, ""},
        SinceCase{"TrailingJunk", "since=12x", false, true, 0, ""},
        // Too large for any event: a number from the future.
        SinceCase{"TooLarge", "since=99999999999999999999999", true, true, uint64_t{1} << 63, ""},
        SinceCase{"Max64", "since=18446744073709551615", true, true, uint64_t{1} << 63, ""}));

// Whole strings are compared, so the order of the keys is fixed too. A null streams pointer leaves
// the key out.
TEST(Resume, AnswerShape) {
  std::vector<OpenStream> streams = {{"boss", "master", "你好"}};
  EXPECT_EQ(
      EncodeResume("r", 7, "e1", false, &streams),
      R"({"type":"resume","room_id":"r","seq":7,"epoch":"e1","streams":[{"agent":"boss","role":"master","content":"你好"}]})");
  EXPECT_EQ(EncodeResume("r", 3, "e1", false, nullptr),
            R"({"type":"resume","room_id":"r","seq":3,"epoch":"e1"})");
  EXPECT_EQ(EncodeResume("r", 9, "e1", true, &streams).find(R"("reset":true)") != std::string::npos,
            true);
  // The last request's spend, once an event told it.
  Spend none;
  // A Spend that no event has filled adds no keys, so the answer equals the one without a Spend.
  EXPECT_EQ(EncodeResume("r", 3, "e1", false, nullptr, &none),
            R"({"type":"resume","room_id":"r","seq":3,"epoch":"e1"})");
  RoomLog log;
  room::Event usage;
  usage.Type = std::string(room::event::kTokenUsage);
  usage.RequestTokens = 10500;
  usage.TokenBudget = 5000;
  Add(log, usage);
  // LastSpend holds what the usage event carried, 10500 spent against a budget of 5000; the spend
  // may exceed the budget and is passed on unchanged.
  EXPECT_EQ(
      EncodeResume("r", 3, "e1", false, nullptr, &log.LastSpend()),
      R"({"type":"resume","room_id":"r","seq":3,"epoch":"e1","request_tokens":10500,"token_budget":5000})");
}

}  // namespace
}  // namespace orv::api
