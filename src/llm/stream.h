// Turns the chunks of one streamed chat completion into a StreamResult:
// content fragments are joined, tool-call fragments are gathered per index,
// the last usage seen wins.
#pragma once

#include <functional>
#include <map>
#include <string_view>

#include "llm/chunk.h"
#include "llm/types.h"

namespace orv::llm {

class StreamAccumulator {
 public:
  // Applies one chunk, the JSON payload of one stream event. A non-empty
  // content fragment is appended and then passed to `on_token` (when set)
  // before this returns. False when the chunk is malformed (see DecodeChunk);
  // nothing of it is applied then.
  bool Apply(std::string_view chunk, const std::function<void(std::string_view)>& on_token);

  // The result so far: tool calls for index 0, 1, … n-1 (n = number of
  // distinct indices seen), skipping indices without a call.
  StreamResult Finish() &&;

 private:
  StreamResult result_;                // content and usage; tool calls at Finish
  std::map<int64_t, ToolCall> calls_;  // by the stream's index
  Chunk chunk_;                        // the chunk being applied; reused for its buffers
};

}  // namespace orv::llm
