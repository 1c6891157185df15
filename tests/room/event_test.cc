#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "base/json.h"
#include "room/types.h"

namespace orv::room {
namespace {

// The direct encoder writes exactly what the JSON layer would write.
TEST(EventEncodeTest, MatchesTheJsonLayer) {
  const std::string samples[] = {
      "",
      "a",
      "市场分析",
      "<script>&</script>",
      "\"q\" \\ /",
      "\n\t\r\b\f",
      "\x01\x1f\x7f",
      "\xff",
      "a\xe4\xbd",
      "\xed\xa0\x80",
      "😀",
      "\xc0\xaf",
      "\u2028",
  };
  std::mt19937 rng(7);
  auto pick = [&] { return samples[rng() % std::size(samples)]; };
  for (int i = 0; i < 2000; ++i) {
    Event e;
    e.Type = pick();
    e.RoomID = pick();
    e.Agent = pick();
    e.Role = pick();
    e.Content = pick() + pick();
    e.Streaming = rng() % 2;
    e.From = pick();
    e.To = pick();
    e.Task = pick();
    e.Feedback = pick();
    e.Status = pick();
    e.ActiveAgent = pick();
    e.Action = pick();
    e.Filename = pick();
    e.Mode = pick();
    e.Title = pick();
    e.PromptTokens = static_cast<int64_t>(rng() % 3) - 1;
    e.CompletionTokens = static_cast<int64_t>(rng() % 3);
    e.RequestTokens = static_cast<int64_t>(rng() % 2) * 1000;
    e.TokenBudget = static_cast<int64_t>(rng() % 2) * 500;
    if (rng() % 2) e.Proposed = {{pick(), pick()}, {pick(), pick()}};
    e.TotalTokens = rng() % 2 ? 0 : int64_t{1} << 40;
    ASSERT_EQ(EncodeEvent(e), DumpJson(EventToJson(e))) << i;
  }
}

// Every field of the table is encoded when set, under its own key, and
// dropped when empty; an event with every field set has one key per entry.
TEST(EventEncodeTest, EveryTableFieldIsEncoded) {
  Event full;
  for (const EventField& f : kEventFields) {
    Event one;
    switch (f.kind) {
      case EventField::kText:
        full.*f.text = one.*f.text = "x";
        break;
      case EventField::kFlag:
        full.*f.flag = one.*f.flag = true;
        break;
      case EventField::kNumber:
        full.*f.number = one.*f.number = 7;
        break;
      case EventField::kTasks:
        full.*f.tasks = one.*f.tasks = {{"a", "写"}, {"b", "\"查\""}};
        break;
    }
    OrderedJson j = EventToJson(one);
    EXPECT_TRUE(j.contains(f.key)) << f.key;
    EXPECT_EQ(EncodeEvent(one), DumpJson(j)) << f.key;
  }
  full.NoStore = true;  // never serialised
  OrderedJson j = EventToJson(full);
  EXPECT_EQ(j.size(), std::size(kEventFields));
  EXPECT_FALSE(j.contains("no_store"));
  EXPECT_EQ(DumpJson(EventToJson(Event{})), R"({"type":"","room_id":""})");
}

// The browser client's RoomEvent interface names exactly the table's keys,
// with a matching type (string, boolean, number).
TEST(EventEncodeTest, BrowserTypeMatchesTheTable) {
  std::ifstream in(std::string(ORVANTA_SOURCE_DIR) + "/web/src/lib/types.ts");
  ASSERT_TRUE(in) << "web/src/lib/types.ts";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::smatch block;
  ASSERT_TRUE(std::regex_search(text, block, std::regex(R"(interface RoomEvent \{([^}]*)\})")));
  std::map<std::string, std::string> client;
  const std::string body = block[1];
  std::regex field(R"((\w+)\??:\s*([A-Za-z]+(?:\[\])?);)");
  for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it)
    client[(*it)[1]] = (*it)[2];
  // Keys the WebSocket channel adds around the event record (sequence
  // numbers and the resume answer), not fields of the record itself.
  for (const char* channel : {"seq", "epoch", "reset", "streams"}) {
    EXPECT_TRUE(client.contains(channel)) << channel;
    client.erase(channel);
  }

  std::map<std::string, std::string> server;
  for (const EventField& f : kEventFields) {
    server[f.key] = f.kind == EventField::kText     ? "string"
                    : f.kind == EventField::kFlag   ? "boolean"
                    : f.kind == EventField::kNumber ? "number"
                                                    : "ProposedTask[]";
  }
  EXPECT_EQ(client, server);
}

}  // namespace
}  // namespace orv::room
