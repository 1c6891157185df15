/*
 * Stores each text as a message, searches for it and compares the snippet of the single hit. The
 * marks around a match are control bytes, turned into brackets before comparing.
 */
#include "store/search_snippet.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store.h"
#include "support/test_support.h"

namespace orv::store {
namespace {

// The snippet with its marks as brackets.
std::string shown(std::string s) {
  // Replacing byte by byte cannot damage Chinese text, as UTF-8 uses no byte below 0x80 inside a
  // longer character.
  for (char& c : s) c = c == '\x02' ? '[' : c == '\x03' ? ']' : c;
  return s;
}

TEST(SearchSnippet, EveryMatchIsMarkedWhole) {
  test::ScratchDir dir;
  auto st = Store::New((dir.path() / "t.db").string());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string longText =
      "晚上跑步之前，先想清楚今天为什么要跑，身体状态如何，需要一个情绪上的出口还是只是想放松一下，"
      "然后再决定路线和距离。跑完以后慢走五分钟，再做拉伸，喝一点温水，记录下今天的配速和心率。";
  // Cut snippets hold 64 characters without marks and ellipses: the first has 20 before the match,
  // 2 matched and 42 after. In the last, the 20 before would fall among the x's, so it starts at
  // the match: 2 + 1 space + 61 y's.
  const struct {
    std::string text, query, snippet;
  } cases[] = {
      {longText, "情绪",
       "…楚今天为什么要跑，身体状态如何，需要一个[情绪]"
       "上的出口还是只是想放松一下，然后再决定路线和距离。跑完以后慢走五分钟，再做拉伸，喝一…"},
      {longText, "出口",
       "…什么要跑，身体状态如何，需要一个情绪上的[出口]"
       "还是只是想放松一下，然后再决定路线和距离。跑完以后慢走五分钟，再做拉伸，喝一点温水，…"},
      // Two matches: both whole.
      {"我们今天晚上一起去公园需要一个情绪我们今天晚上一情绪我们今天晚上一起去公园慢慢地走路然后回"
       "家吃",
       "情绪",
       "我们今天晚上一起去公园需要一个[情绪]我们今天晚上一[情绪]"
       "我们今天晚上一起去公园慢慢地走路然后回家吃"},
      {"夜跑之后记得拉伸", "夜跑", "[夜跑]之后记得拉伸"},
      {"夜跑之后记得拉伸", "\"之后记得\"", "夜跑[之后记得]拉伸"},
      {"Night running keeps the city calm", "run*", "Night [running] keeps the city calm"},
      {"Night running keeps the city calm", "city calm", "Night running keeps the [city] [calm]"},
      {"我们的发展历史很长", "发展", "我们的[发展]历史很长"},
      // A window that would start inside a word starts after it.
      {std::string(80, 'x') + " 情绪 " + std::string(80, 'y'), "情绪",
       "…[情绪] " + std::string(61, 'y') + "…"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A room per case keeps hits apart, since several cases store the same text.
    const std::string room = "r" + std::to_string(++n);
    Message m;
    m.RoomID = room;
    m.Agent = "a";
    m.Role = "member";
    m.Content = c.text;
    ASSERT_TRUE((*st)->InsertMessage(m));
    auto hits = (*st)->Search(c.query, room, 5);
    ASSERT_TRUE(hits.has_value()) << c.query;
    ASSERT_EQ(hits->size(), 1u) << c.query;
    EXPECT_EQ(shown((*hits)[0].Snippet), c.snippet) << c.query;
  }
}

TEST(SearchSnippet, ATextWithoutMatchIsItsStart) {
  EXPECT_EQ(CutSnippet("短文"), "短文");
  // Marked runs that touch are joined into one.
  EXPECT_EQ(shown(CutSnippet("\x02甲\x03\x02乙\x03丙")), "[甲乙]丙");
}

}  // namespace
}  // namespace orv::store
