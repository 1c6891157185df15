/*
 * Splits streamed content with a small state machine that moves forward only: start, thinking,
 * after the block, answer. Feed appends to held_ while a tag may be incomplete and calls itself on
 * the text behind a completed tag, so one fragment can pass through several states. Finish
 * releases what is held at the end.
 */
#include "llm/think_split.h"

namespace orv::llm {
namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The length of the longest suffix of `text` that is a proper prefix of `tag`.
size_t PartialTagAtEnd(std::string_view text, std::string_view tag) {
  // Starts at one less than the tag because callers have already searched for the whole tag.
  // "plan</thi" gives 5, "plan" gives 0.
  for (size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n)
    if (tag.starts_with(text.substr(text.size() - n))) return n;
  return 0;
}

}  // namespace

ThinkSplit::Parts ThinkSplit::Feed(std::string_view fragment) {
  Parts out;
  std::string_view rest = fragment;
  while (!rest.empty()) {
    switch (state_) {
      case State::kStart: {
        held_.append(rest);
        rest = {};
        size_t lead = 0;
        while (lead < held_.size() && IsSpace(held_[lead])) ++lead;
        std::string_view after(held_.data() + lead, held_.size() - lead);
        // Text of white space alone also waits here, since an empty view is a prefix of the tag.
        if (after.size() < kOpen.size() && kOpen.starts_with(after)) return out;  // undecided
        if (after.starts_with(kOpen)) {
          state_ = State::kThinking;
          // Copied, because the view points into held_, which is cleared next and filled again by
          // the nested Feed.
          std::string inside(after.substr(kOpen.size()));
          held_.clear();
          rest = {};
          Parts more = Feed(inside);
          out.reasoning += more.reasoning;
          out.answer += more.answer;
          return out;
        }
        state_ = State::kAnswer;
        // No block opened, so the leading white space goes out with the answer.
        out.answer += held_;
        held_.clear();
        return out;
      }
      case State::kThinking: {
        held_.append(rest);
        rest = {};
        size_t close = held_.find(kClose);
        if (close == std::string::npos) {
          // With "plan</thi" held, "plan" goes out and "</thi" stays. If "nk>Hi" follows, the tag
          // is found at 0 and "Hi" becomes the answer.
          size_t keep = PartialTagAtEnd(held_, kClose);
          out.reasoning.append(held_, 0, held_.size() - keep);
          held_.erase(0, held_.size() - keep);
          return out;
        }
        out.reasoning.append(held_, 0, close);
        std::string after = held_.substr(close + kClose.size());
        held_.clear();
        state_ = State::kAfterThink;
        Parts more = Feed(after);
        out.reasoning += more.reasoning;
        out.answer += more.answer;
        return out;
      }
      case State::kAfterThink: {
        // The blank lines between the block and the answer are dropped.
        size_t lead = 0;
        while (lead < rest.size() && IsSpace(rest[lead])) ++lead;
        rest.remove_prefix(lead);
        // A fragment of white space alone leaves the state as it is, so blank lines spread over
        // several fragments are dropped too.
        if (!rest.empty()) state_ = State::kAnswer;
        break;
      }
      case State::kAnswer:
        out.answer.append(rest);
        rest = {};
        break;
    }
  }
  return out;
}

ThinkSplit::Parts ThinkSplit::Finish() {
  Parts out;
  if (state_ == State::kStart) {
    // An answer that is only white space, or stops at "<thi", comes out here unchanged.
    out.answer = std::move(held_);
    state_ = State::kAnswer;
  } else if (state_ == State::kThinking) {
    out.reasoning = std::move(held_);
  }
  held_.clear();
  return out;
}

}  // namespace orv::llm
