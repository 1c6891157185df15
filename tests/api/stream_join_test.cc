// What a busy connection receives: the messages queued behind its socket,
// after the joining rule. Pure: no sockets.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/http/outgoing.h"
#include "api/wire.h"
#include "base/json.h"

namespace orv::api {
namespace {

room::Event Msg(std::string agent, std::string role, std::string content, bool streaming) {
  room::Event e;
  e.Type = std::string(room::event::kAgentMessage);
  e.RoomID = "r";
  e.Agent = std::move(agent);
  e.Role = std::move(role);
  e.Content = std::move(content);
  e.Streaming = streaming;
  return e;
}
room::Event Frag(std::string agent, std::string content, std::string role = "master") {
  return Msg(std::move(agent), std::move(role), std::move(content), true);
}
room::Event Close(std::string agent, std::string content = "", std::string role = "master") {
  return Msg(std::move(agent), std::move(role), std::move(content), false);
}
room::Event Replace(std::string agent, std::string content) {
  room::Event e = Close(std::move(agent), std::move(content));
  e.Action = "replace";
  return e;
}
room::Event Status(std::string status) {
  room::Event e;
  e.Type = std::string(room::event::kRoomStatus);
  e.RoomID = "r";
  e.Status = std::move(status);
  return e;
}

struct JoinCase {
  const char* name;
  std::vector<room::Event> queued;  // in queue order
  std::vector<room::Event> want;    // what the connection receives
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

// Streamed text per agent and role, in order.
std::map<std::string, std::string> StreamedText(const std::vector<std::string>& messages) {
  std::map<std::string, std::string> out;
  for (const auto& m : messages) {
    auto j = ParseJson(m).value();
    if (j.value("streaming", false))
      out[j.value("agent", "") + "/" + j.value("role", "")] += j.value("content", "");
  }
  return out;
}

std::vector<std::string> Encoded(const std::vector<room::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(room::EncodeEvent(e));
  return out;
}

class JoinRuleTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinRuleTest, BusyConnectionReceives) {
  const JoinCase& c = GetParam();
  std::vector<http::OutMessage> batch;
  for (const auto& e : c.queued) batch.push_back(EncodeForWire(e));
  http::JoinRuns(batch);
  std::vector<std::string> got;
  for (const auto& m : batch) got.push_back(*m.text);
  EXPECT_EQ(got, Encoded(c.want));
  // Joining never changes the text of any stream.
  EXPECT_EQ(StreamedText(got), StreamedText(Encoded(c.queued)));

  // Joined one by one as they are queued: the same messages.
  std::vector<http::OutMessage> queue;
  std::shared_ptr<std::string> own;
  for (const auto& e : c.queued) {
    http::OutMessage m = EncodeForWire(e);
    if (!queue.empty() && http::CanJoin(queue.back(), m)) {
      if (!own) queue.back().text = own = std::make_shared<std::string>(*queue.back().text);
      http::JoinInPlace(*own, queue.back(), m);
    } else {
      queue.push_back(m);
      own.reset();
    }
  }
  std::vector<std::string> one_by_one;
  for (const auto& m : queue) one_by_one.push_back(*m.text);
  EXPECT_EQ(one_by_one, got);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRuleTest,
    ::testing::Values(
        // Fragments of one stream become one fragment with the joined text.
        JoinCase{"OneStream",
                 {Frag("boss", "你"), Frag("boss", "好"), Frag("boss", "，世界")},
                 {Frag("boss", "你好，世界")}},
        // Two streams whose fragments alternate: neighbours differ, nothing joins.
        JoinCase{"InterleavedStreams",
                 {Frag("a", "1"), Frag("b", "x"), Frag("a", "2"), Frag("b", "y")},
                 {Frag("a", "1"), Frag("b", "x"), Frag("a", "2"), Frag("b", "y")}},
        // Runs of two streams join each on its own, in order.
        JoinCase{"ConsecutiveRunsOfTwoStreams",
                 {Frag("a", "1"), Frag("a", "2"), Frag("b", "x"), Frag("b", "y"), Frag("a", "3")},
                 {Frag("a", "12"), Frag("b", "xy"), Frag("a", "3")}},
        // The same agent in another role is another stream.
        JoinCase{
            "SameAgentOtherRole",
            {Frag("w", "a", "member"), Frag("w", "b", "challenge"), Frag("w", "c", "challenge")},
            {Frag("w", "a", "member"), Frag("w", "bc", "challenge")}},
        // A closing event ends the run: nothing is joined across it.
        JoinCase{"ClosingEventBetween",
                 {Frag("boss", "a"), Frag("boss", "b"), Close("boss"), Frag("boss", "c"),
                  Frag("boss", "d")},
                 {Frag("boss", "ab"), Close("boss"), Frag("boss", "cd")}},
        // A "replace" stays where it is, whole.
        JoinCase{
            "ReplaceBetween",
            {Frag("boss", "a"), Frag("boss", "b"), Replace("boss", "最终文本"), Frag("boss", "c")},
            {Frag("boss", "ab"), Replace("boss", "最终文本"), Frag("boss", "c")}},
        // Any other event between fragments keeps them apart.
        JoinCase{"NonStreamingEventsBetween",
                 {Frag("boss", "a"), Status("working"), Frag("boss", "b"),
                  Close("w", "整段", "member"), Frag("boss", "c")},
                 {Frag("boss", "a"), Status("working"), Frag("boss", "b"),
                  Close("w", "整段", "member"), Frag("boss", "c")}},
        // Tool-use fragments carry a status, not text: never joined.
        JoinCase{"ToolUseNotJoined",
                 {Frag("w", "thinking", "tool_use"), Frag("w", "thinking", "tool_use"),
                  Frag("w", "bash", "tool_use")},
                 {Frag("w", "thinking", "tool_use"), Frag("w", "thinking", "tool_use"),
                  Frag("w", "bash", "tool_use")}},
        // An empty fragment has no text to join and stays alone.
        JoinCase{"EmptyFragmentAlone",
                 {Frag("boss", "a"), Frag("boss", ""), Frag("boss", "b"), Frag("boss", "c")},
                 {Frag("boss", "a"), Frag("boss", ""), Frag("boss", "bc")}},
        // Escapes join as the text does: quotes, line feeds, backslashes, CJK.
        JoinCase{"EscapedText",
                 {Frag("boss", "\"引号\"\n"), Frag("boss", "\\反斜杠\t"), Frag("boss", "\x01")},
                 {Frag("boss", "\"引号\"\n\\反斜杠\t\x01")}},
        // A lone fragment is sent as it was queued.
        JoinCase{"LoneFragmentUnchanged", {Frag("boss", "a")}, {Frag("boss", "a")}}));

// Resuming clients: the joined fragment carries the last one's number.
TEST(JoinRule, NumberedFragmentsKeepTheLastNumber) {
  std::vector<http::OutMessage> batch;
  uint64_t seq = 41;
  for (const char* t : {"a", "b", "c"})
    batch.push_back(WithSeq(EncodeForWire(Frag("boss", t)), ++seq));
  batch.push_back(WithSeq(EncodeForWire(Close("boss")), ++seq));
  http::JoinRuns(batch);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(
      *batch[0].text,
      R"({"type":"agent_message","room_id":"r","agent":"boss","role":"master","content":"abc","streaming":true,"seq":44})");
  EXPECT_EQ(*batch[1].text,
            R"({"type":"agent_message","room_id":"r","agent":"boss","role":"master","seq":45})");
}

// The plain form is the event's own encoding, byte for byte.
TEST(JoinRule, PlainFormIsTheEventEncoding) {
  for (const auto& e :
       {Frag("boss", "a"), Close("boss", "x"), Status("pending"), Replace("b", "t")})
    EXPECT_EQ(*EncodeForWire(e).text, room::EncodeEvent(e));
}

}  // namespace
}  // namespace orv::api
