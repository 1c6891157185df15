#include "room/utils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "base/text.h"

namespace orv::room {
namespace {

TEST(ParseAssignmentsTest, Table) {
  struct Case {
    std::string_view text;
    Assignments want;
  } cases[] = {
      // A task goes on over the following lines; empty lines do not end it.
      {"@writer 写第一章\n要求：2000字\n\n@editor 审校全文",
       {{"writer", "写第一章\n要求：2000字"}, {"editor", "审校全文"}}},
      {"@writer 写\n\n\n细节", {{"writer", "写\n细节"}}},
      // Text before the "@" is dropped.
      {"请 @writer 写第一章", {{"writer", "写第一章"}}},
      // A name alone takes the following lines as its task.
      {"@writer\n写第一章", {{"writer", "写第一章"}}},
      {"@writer", {}},
      {"@a\n@b 任务", {{"b", "任务"}}},
      // The name runs up to the first blank or tab: a full-width comma is part of it.
      {"@writer，写第一章", {}},
      {"@writer\t写", {{"writer", "写"}}},
      // A blank right after the "@": the whole trimmed rest is the name.
      {"@ writer 写", {}},
      {"@ writer\n写", {{"writer", "写"}}},
      // A bare "@" at the end of a line makes it an ordinary line.
      {"@writer 写\n末尾 @\n继续", {{"writer", "写\n末尾 @\n继续"}}},
      // ASSIGN lines: split at the first ":" after the prefix; they end the task.
      {"ASSIGN: writer: 写第一章\n后面的行", {{"writer", "写第一章"}}},
      {"ASSIGN:a:b:c", {{"a", "b:c"}}},
      // Without a second ":" the line is dropped and the task goes on.
      {"@writer 写\nASSIGN: 无冒号\n继续", {{"writer", "写\n继续"}}},
      {"assign: writer: 写", {}},
      // A later assignment of the same name replaces the earlier one.
      {"@writer 初稿\n@writer 终稿", {{"writer", "终稿"}}},
      {"@a 一\n@b 二\n@a 三", {{"a", "三"}, {"b", "二"}}},
      // Lines are trimmed, carriage returns included.
      {"  @writer   写第一章  \r\n  细节 \r\n", {{"writer", "写第一章\n细节"}}},
      {"没有任何分配", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAssignments(c.text), c.want) << c.text;
}

TEST(ParseUserMentionsTest, Table) {
  const std::set<std::string> members = {"writer", "editor"};
  auto isMember = [&](const std::string& n) { return members.contains(n); };
  struct Case {
    std::string_view text;
    Assignments want;
  } cases[] = {
      {"请 @writer 写", {}},  // the line must begin with "@"
      {"@writer 写\n继续", {{"writer", "写"}}},
      {"@nobody 写", {}},
      {"@writer", {}},
      {"@writer   ", {}},
      {"@ writer 写", {}},
      {"@writer，写", {}},
      {"  @editor\t校对  ", {{"editor", "校对"}}},
      {"@writer 初稿\n@editor 审\n@writer 终稿", {{"writer", "终稿"}, {"editor", "审"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUserMentions(c.text, isMember), c.want) << c.text;
}

TEST(IsConversationalTest, Table) {
  // Checks the character count a case relies on.
  ASSERT_EQ(CountChars("请写一份关于市场的分析报告？"), 14u);
  ASSERT_EQ(CountChars("请写一份关于二〇二五年中国新能源汽车市场竞争格局的详细分析报告"), 31u);
  struct Case {
    std::string_view text;
    bool want;
  } cases[] = {
      {"", true},
      {"写报告", true},
      {"  \t 短短  \n", true},
      {"你好啊，今天怎么样呢朋友们", true},
      {"谢谢你今天帮我整理了这么多资料", true},
      {"Hello, please write a detailed report on the market", true},
      {"OK then let us start the real work now", true},
      {"history of the world in great detail please", true},  // the "hi" prefix
      {"请写一份关于市场的分析报告？", true},
      {"Could you write this for me?", true},
      {"Could you write a long report about markets for me?", false},
      {"请写一份关于二〇二五年中国新能源汽车市场竞争格局的详细分析报告", false},
      {"请把市场分析报告写成两千字的正式文档", false},
      {"This is a long task description.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConversational(c.text), c.want) << c.text;
}

TEST(ExtractTitleTest, Table) {
  struct Case {
    std::string_view content;
    std::string_view want;
  } cases[] = {
      {"前言\n# 市场分析\n## 背景", "市场分析"},
      {"  # 标题  \n正文", "标题"},
      {"## 小节\n# 大标题", "大标题"},  // a level-one heading anywhere wins
      {"我写了《调研报告》", "调研报告"},
      {"## 小节\n《书名》", "书名"},  // 《》 comes before level-two headings
      {"》前《后》", "后"},
      {"《》", ""},
      {"《未闭合\n## 小节", "小节"},
      {"## 小节", "小节"},
      {"#标题\n## 小节", "小节"},
      {"# \n## 小节", "小节"},
      {"普通文本", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTitle(c.content), c.want) << c.content;
}

TEST(TitleToFilenameTest, Table) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 25;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  const std::time_t now = std::mktime(&tm);
  struct Case {
    std::string_view title;
    std::string_view agent;
    std::string_view want;
  } cases[] = {
      {"第一章：开端", "writer", "第一章-开端.md"}, {"a / b", "w", "a-b.md"},
      {"???", "w", "w-20250301-142530.md"},         {"", "writer", "writer-20250301-142530.md"},
      {" - ", "w", "w-20250301-142530.md"},         {"a:b\\c/d", "w", "a-b-c-d.md"},
      {"报告*?\"<>|终稿", "w", "报告终稿.md"},      {"--标题--", "w", "标题.md"},
      {"第一章\u3000开端", "w", "第一章-开端.md"},  {"x.md", "w", "x.md.md"},
      {"../etc/passwd", "w", "..-etc-passwd.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(titleToFilename(c.title, c.agent, now), c.want) << c.title;
}

// Names fit the file system: 255 bytes with ".md", cut between characters,
// no NUL.
TEST(TitleToFilenameTest, LongAndNulTitles) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string title;
    std::string want;
  } cases[] = {
      {"88 Chinese characters (264 bytes) cut to 84", repeat("很", 88), repeat("很", 84) + ".md"},
      {"252 ASCII bytes fit exactly", repeat("a", 252), repeat("a", 252) + ".md"},
      {"253 ASCII bytes lose one", repeat("a", 253), repeat("a", 252) + ".md"},
      {"a four-byte character is not split", repeat("a", 250) + "😀", repeat("a", 250) + ".md"},
      {"a cut that ends in a dash loses it", repeat("a", 251) + " b", repeat("a", 251) + ".md"},
      {"NUL bytes are dropped", std::string("坏\0名\0字", 11), "坏名字.md"},
      {"only NUL bytes: the fallback", std::string("\0\0", 2), "w-20250301-142530.md"},
  };
  std::tm tm{};
  tm.tm_year = 2025 - 1900, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 14, tm.tm_min = 25;
  tm.tm_sec = 30, tm.tm_isdst = -1;
  const std::time_t now = std::mktime(&tm);
  for (const auto& c : cases) {
    std::string got = titleToFilename(c.title, "w", now);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.name;
  }
  EXPECT_EQ(fitFileName(repeat("章", 100) + ".md"), repeat("章", 84) + ".md");
  EXPECT_EQ(fitFileName("第1章"), "第1章.md");
}

}  // namespace
}  // namespace orv::room
