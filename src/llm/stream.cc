/*
 * Apply decodes each payload into the reused chunk_ and folds it into result_ and calls_; Finish
 * then moves the gathered calls into the result and gives it away, so it comes last.
 */
#include "llm/stream.h"

namespace orv::llm {

bool StreamAccumulator::Apply(std::string_view chunk,
                              const std::function<void(std::string_view)>& on_token) {
  if (!DecodeChunk(chunk, &chunk_)) return false;
  // Taken before the choices check, so a chunk that carries only usage still counts.
  if (chunk_.has_usage) result_.usage = chunk_.usage;
  if (!chunk_.has_choices) return true;
  if (!chunk_.content.empty()) {
    result_.content.append(chunk_.content);
    if (on_token) on_token(chunk_.content);
  }
  for (ToolCallFragment& frag : chunk_.tool_calls) {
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
    // Arguments arrive in pieces: {"a": followed by 1} becomes {"a":1}, while id and name are
    // replaced whole.
    call.function.arguments.append(frag.arguments);
  }
  return true;
}

StreamResult StreamAccumulator::Finish() && {
  const int64_t n = static_cast<int64_t>(calls_.size());
  for (auto& [index, call] : calls_) {
    if (index < 0) continue;
    // The map is in ascending order, so no later index can be below n either.
    if (index >= n) break;
    result_.tool_calls.push_back(std::move(call));
  }
  return std::move(result_);
}

}  // namespace orv::llm
