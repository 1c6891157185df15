// Separates a leading <think>…</think> block from the content of a streamed
// answer, for models served without a reasoning parser. Only a block at the
// very start of the answer counts (white space before it allowed); a later
// <think> is answer text. The tags may be split across fragments: text that
// could still turn into a tag is held back until the next fragment or
// Finish decides. Pure: no I/O.
#pragma once

#include <string>
#include <string_view>

namespace orv::llm {

class ThinkSplit {
 public:
  // The parts of one content fragment; either may be empty.
  struct Parts {
    std::string reasoning;
    std::string answer;
  };

  Parts Feed(std::string_view fragment);
  // What is still held back: a tag begun but never completed is answer text
  // before the block opened, reasoning inside it.
  Parts Finish();

 private:
  enum class State { kStart, kThinking, kAfterThink, kAnswer };
  State state_ = State::kStart;
  std::string held_;  // kStart: the content so far; kThinking: a possible "</think>" prefix
};

}  // namespace orv::llm
