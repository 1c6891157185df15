#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "room/types.h"

namespace orv::room {
namespace {

// The direct encoder writes exactly what the JSON layer would write.
TEST(EventEncodeTest, MatchesTheJsonLayer) {
  const std::string samples[] = {
      "",       "a",          "市场分析", "<script>&</script>", "\"q\" \\ /", "\n\t\r\b\f",
      "\x01\x1f\x7f", "\xff", "a\xe4\xbd", "\xed\xa0\x80", "😀", "\xc0\xaf", "\u2028",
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
    e.Status = pick();
    e.ActiveAgent = pick();
    e.Action = pick();
    e.Filename = pick();
    e.Mode = pick();
    e.Title = pick();
    e.PromptTokens = static_cast<int64_t>(rng() % 3) - 1;
    e.TotalTokens = rng() % 2 ? 0 : int64_t{1} << 40;
    ASSERT_EQ(EncodeEvent(e), DumpJson(EventToJson(e))) << i;
  }
}

}  // namespace
}  // namespace orv::room
