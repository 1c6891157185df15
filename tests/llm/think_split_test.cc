/*
 * Checks how reasoning is told apart from the answer in a streamed reply. ThinkSplit does it by
 * the think tags inside the text, which may be cut anywhere between fragments; DecodeChunk does it
 * by the fields of one JSON chunk, from which it also takes the finish flag and token details.
 * Both tests are tables, and each row starts from a fresh splitter or chunk, so no row depends on
 * another.
 */
#include "llm/think_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chunk.h"

namespace orv::llm {
namespace {

// Every fragment fed in order, then Finish: the joined reasoning and answer.
std::pair<std::string, std::string> SplitAll(const std::vector<std::string>& fragments) {
  ThinkSplit split;
  std::string reasoning, answer;
  for (const std::string& f : fragments) {
    ThinkSplit::Parts p = split.Feed(f);
    reasoning += p.reasoning;
    answer += p.answer;
  }
  // An ending such as "<thi" can't be classed until more text or the end arrives, so text may
  // still come out here; without this step it could be lost.
  ThinkSplit::Parts p = split.Finish();
  return {reasoning + p.reasoning, answer + p.answer};
}

TEST(ThinkSplit, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
    std::string reasoning, answer;
  };
  // Only a block at the very start, after optional white space, is reasoning; once other text has
  // come, the tags are plain answer text. White space around the leading block is dropped, even
  // when the newline arrives with the end of the close tag, but input of white space alone is kept
  // as the answer. An unclosed block keeps its partial "</thi" as reasoning.
  const Case cases[] = {
      {"plain answer", {"你好", "世界"}, "", "你好世界"},
      {"leading block", {"<think>想</think>答"}, "想", "答"},
      {"white space before the block, blank lines after",
       {" \n<think>想</think>\n\n答"},
       "想",
       "答"},
      {"tags split across fragments",
       {"<th", "ink>想", "一想</th", "ink", ">\n", "答案"},
       "想一想",
       "答案"},
      {"one character at a time",
       {"<", "t", "h", "i", "n", "k", ">", "a", "<", "/", "t", "h", "i", "n", "k", ">", "b"},
       "a",
       "b"},
      {"a later block is answer text", {"代码 <think>x</think>"}, "", "代码 <think>x</think>"},
      {"a look-alike start is answer text", {"<thi", "s is html>"}, "", "<this is html>"},
      {"an unfinished open tag at the end is answer text", {"<thi"}, "", "<thi"},
      {"a block never closed is all reasoning", {"<think>想了", "很久</thi"}, "想了很久</thi", ""},
      {"a close tag look-alike inside the block", {"<think>a</thin b</think>c"}, "a</thin b", "c"},
      {"only white space", {"  "}, "", "  "},
  };
  for (const Case& c : cases) {
    // Only the joined totals are compared, so how the splitter spreads text over its Feed results
    // is left open.
    auto [reasoning, answer] = SplitAll(c.fragments);
    EXPECT_EQ(reasoning, c.reasoning) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST(DecodeChunk, ReasoningFinishAndUsageDetails) {
  struct Case {
    const char* json;
    std::string reasoning;
    bool finished;
    int64_t reasoning_tokens, cached_tokens;
  };
  // reasoning_content wins over reasoning in either key order. For cached tokens,
  // prompt_tokens_details comes first: 5 there beats prompt_cache_hit_tokens 7, which counts only
  // when the details are absent.
  const Case cases[] = {
      {R"({"choices":[{"delta":{"reasoning_content":"想"}}]})", "想", false, 0, 0},
      {R"({"choices":[{"delta":{"reasoning":"想"}}]})", "想", false, 0, 0},
      {R"({"choices":[{"delta":{"reasoning":"b","reasoning_content":"a"}}]})", "a", false, 0, 0},
      {R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})", "a", false, 0, 0},
      {R"({"choices":[{"delta":{"reasoning":{"odd":1}}}]})", "", false, 0, 0},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "", true, 0, 0},
      {R"({"choices":[{"delta":{},"finish_reason":null}]})", "", false, 0, 0},
      {R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens_details":)"
       R"({"reasoning_tokens":4},"prompt_tokens_details":{"cached_tokens":3}}})",
       "", false, 4, 3},
      {R"({"choices":[],"usage":{"prompt_cache_hit_tokens":7,"prompt_cache_miss_tokens":2}})", "",
       false, 0, 7},
      {R"({"choices":[],"usage":{"prompt_tokens_details":{"cached_tokens":5},)"
       R"("prompt_cache_hit_tokens":7}})",
       "", false, 0, 5},
      {R"({"choices":[],"usage":{"prompt_tokens_details":null,"completion_tokens_details":"x"}})",
       "", false, 0, 0},
  };
  for (const Case& c : cases) {
    // A new chunk per row, or an expected 0 or "" could be hidden by a value left from the row
    // before.
    Chunk chunk;
    // Values of an unexpected type, such as an object for reasoning or a string for the usage
    // details, must read as empty or 0 and not fail the decoding.
    ASSERT_TRUE(DecodeChunk(c.json, &chunk)) << c.json;
    EXPECT_EQ(chunk.reasoning, c.reasoning) << c.json;
    EXPECT_EQ(chunk.finished, c.finished) << c.json;
    EXPECT_EQ(chunk.usage.reasoning_tokens, c.reasoning_tokens) << c.json;
    EXPECT_EQ(chunk.usage.cached_tokens, c.cached_tokens) << c.json;
  }
}

}  // namespace
}  // namespace orv::llm
