// Turns the chunks of one streamed chat completion into a StreamResult:
// content fragments are joined, tool-call fragments are gathered per index,
// the last usage seen wins. Reasoning (reasoning_content or reasoning
// fragments, or a leading <think> block of the content) is gathered apart
// and never joins the content.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chunk.h"
#include "llm/think_split.h"
#include "llm/types.h"

namespace orv::llm {

class StreamAccumulator {
 public:
  using FragmentFunc = std::function<void(std::string_view)>;

  // Applies one chunk, the JSON payload of one stream event. A non-empty
  // content fragment is appended and then passed to `on_token` (when set)
  // before this returns; a reasoning fragment likewise to `on_reasoning`.
  // False when the chunk is malformed (see DecodeChunk); nothing of it is
  // applied then.
  bool Apply(std::string_view chunk, const FragmentFunc& on_token,
             const FragmentFunc& on_reasoning = nullptr);

  // Reports what the <think> splitter still holds (call once, at the end).
  void Flush(const FragmentFunc& on_token, const FragmentFunc& on_reasoning = nullptr);

  // True once a chunk carried a finish_reason.
  bool finished() const { return finished_; }
  // True once any part of the answer (content, a refusal or a tool call)
  // arrived.
  bool answered() const {
    return !result_.content.empty() || !result_.refusal.empty() || !calls_.empty();
  }

  // An error the service sent inside the stream. Once one came, Apply
  // ignores every later chunk: the answer ends before it.
  struct StreamError {
    std::string message;
    std::string type;
    std::string code;
  };
  const std::optional<StreamError>& error() const { return error_; }

  // The result so far: tool calls for index 0, 1, … n-1 (n = number of
  // distinct indices seen), skipping indices without a call.
  StreamResult Finish() &&;

 private:
  void Emit(ThinkSplit::Parts parts, const FragmentFunc& on_token,
            const FragmentFunc& on_reasoning);

  StreamResult result_;                // content, reasoning and usage; tool calls at Finish
  std::map<int64_t, ToolCall> calls_;  // by the stream's index
  Chunk chunk_;                        // the chunk being applied; reused for its buffers
  ThinkSplit think_;
  bool finished_ = false;
  std::optional<StreamError> error_;
};

}  // namespace orv::llm
