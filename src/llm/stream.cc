/*
 * Builds one StreamResult out of decoded chunks and passes text on through callbacks as it is
 * added. Content runs through the think splitter and Emit, while separate reasoning fields go
 * straight to the result. The order is Apply for each chunk, then Flush, then Finish: without
 * Flush, text the splitter still holds is missing from the result.
 */
#include "llm/stream.h"

namespace orv::llm {

// Reasoning goes first because a fragment that closes the think block holds its reasoning ahead of
// the answer.
void StreamAccumulator::Emit(ThinkSplit::Parts parts, const FragmentFunc& on_token,
                             const FragmentFunc& on_reasoning) {
  if (!parts.reasoning.empty()) {
    result_.reasoning.append(parts.reasoning);
    if (on_reasoning) on_reasoning(parts.reasoning);
  }
  if (!parts.answer.empty()) {
    result_.content.append(parts.answer);
    if (on_token) on_token(parts.answer);
  }
}

bool StreamAccumulator::Apply(std::string_view chunk, const FragmentFunc& on_token,
                              const FragmentFunc& on_reasoning) {
  if (error_) return true;
  if (!DecodeChunk(chunk, &chunk_)) return false;
  if (chunk_.has_error) {
    error_ =
        StreamError{chunk_.error_message.empty() ? "error in the stream" : chunk_.error_message,
                    chunk_.error_type, chunk_.error_code};
    return true;
  }
  // Usage is taken before the return below, since a chunk may carry usage and no choices.
  if (chunk_.has_usage) result_.usage = chunk_.usage;
  if (!chunk_.has_choices) return true;
  if (chunk_.finished) {
    finished_ = true;
    result_.finish_reason = chunk_.finish_reason;
  }
  result_.refusal.append(chunk_.refusal);
  if (!chunk_.reasoning.empty()) {
    result_.reasoning.append(chunk_.reasoning);
    if (on_reasoning) on_reasoning(chunk_.reasoning);
  }
  if (!chunk_.content.empty()) Emit(think_.Feed(chunk_.content), on_token, on_reasoning);
  for (ToolCallFragment& frag : chunk_.tool_calls) {
    // Fragments of one call meet under their index: arguments {"x" and then :1} join to {"x":1},
    // while a later non-empty id or name replaces the earlier one.
    auto [it, added] = calls_.try_emplace(frag.index);
    ToolCall& call = it->second;
    if (added) {
      // The index itself is not kept in the call.
      call.id = std::move(frag.id);
      call.type = std::move(frag.type);
      call.function.name = std::move(frag.name);
      call.function.arguments = std::move(frag.arguments);
      continue;
    }
    if (!frag.id.empty()) call.id = std::move(frag.id);
    if (!frag.name.empty()) call.function.name = std::move(frag.name);
    call.function.arguments.append(frag.arguments);
  }
  return true;
}

void StreamAccumulator::Flush(const FragmentFunc& on_token, const FragmentFunc& on_reasoning) {
  Emit(think_.Finish(), on_token, on_reasoning);
}

StreamResult StreamAccumulator::Finish() && {
  const int64_t n = static_cast<int64_t>(calls_.size());
  for (auto& [index, call] : calls_) {
    if (index < 0) continue;
    // The map is sorted, so the loop can end here. With indices 0, 1 and 5, n is 3 and the call at
    // 5 is left out.
    if (index >= n) break;
    result_.tool_calls.push_back(std::move(call));
  }
  return std::move(result_);
}

}  // namespace orv::llm
