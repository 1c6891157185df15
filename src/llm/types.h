// Chat-completions records shared by every model call: messages, tool calls,
// tool definitions, token usage and the result of one streamed call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace orv::llm {

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  // Reported by some services only (0 otherwise): the completion tokens
  // spent on reasoning, and the prompt tokens served from the service's
  // prompt cache.
  int64_t reasoning_tokens = 0;
  int64_t cached_tokens = 0;
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text as the model wrote it, not parsed
};

struct ToolCall {
  int index = 0;  // only used while accumulating a stream
  std::string id;
  std::string type;
  FunctionCall function;
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;  // assistant messages that asked for tools
  std::string tool_call_id;          // "tool" messages
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  std::string parameters;  // a JSON Schema object as raw JSON text
};

struct ToolDefinition {
  std::string type = "function";
  FunctionDefinition function;
};

struct StreamResult {
  std::string content;  // the answer, without the model's reasoning
  std::vector<ToolCall> tool_calls;
  Usage usage;
  // The model's reasoning (reasoning_content / reasoning fragments, or a
  // leading <think> block of the content); never part of `content`.
  std::string reasoning;
  // Empty when the stream ended with its end marker (a finish_reason or
  // "[DONE]"); otherwise why it ended early: a reply cut off.
  std::string interrupted;
  // The last finish_reason of the answer ("stop", "tool_calls", "length",
  // "content_filter", …); empty when none came.
  std::string finish_reason;
  // The model's refusal (delta.refusal fragments joined); never part of
  // `content`.
  std::string refusal;
  int tries = 1;  // HTTP requests made for this call
};

inline ChatMessage NewMsg(std::string role, std::string content) {
  return ChatMessage{std::move(role), std::move(content), {}, {}};
}
inline ChatMessage NewToolResultMsg(std::string tool_call_id, std::string content) {
  return ChatMessage{"tool", std::move(content), {}, std::move(tool_call_id)};
}

// Wire forms (the API's own field names).
OrderedJson ToJson(const ChatMessage& msg);
OrderedJson ToJson(const ToolCall& call);
OrderedJson ToJson(const ToolDefinition& tool);

}  // namespace orv::llm
