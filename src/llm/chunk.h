// Decoding of one chat-completions stream chunk (the JSON payload of one
// server-sent event). Only the fields the client uses are extracted; the rest
// of the document is checked for valid JSON and skipped. A dedicated decoder
// instead of a JSON DOM: chunks arrive by the thousand per answer and a DOM
// costs an allocation per member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.h"

namespace orv::llm {

// One entry of choices[0].delta.tool_calls. Absent or null members read as
// empty (index as 0).
struct ToolCallFragment {
  int64_t index = 0;
  std::string id;
  std::string type;
  std::string name;
  std::string arguments;
};

struct Chunk {
  bool has_usage = false;  // "usage" present and not null
  Usage usage;
  bool has_choices = false;  // "choices" holds at least one element
  // choices[0].delta
  std::string content;
  std::string reasoning;  // delta.reasoning_content, else delta.reasoning
  std::vector<ToolCallFragment> tool_calls;
  bool finished = false;      // choices[0].finish_reason is a non-empty text
  std::string finish_reason;  // choices[0].finish_reason ("stop", "length", …)
  std::string refusal;        // choices[0].delta.refusal
  // A top-level "error" member (an error the service sent inside the
  // stream): {"message", "type", "code"} or a plain text. A number code is
  // kept as its decimal text.
  bool has_error = false;
  std::string error_message;
  std::string error_type;
  std::string error_code;
};

// Decodes `json` into *out (which may be reused between calls). False when
// the text is not one valid JSON object, or when a used member has the wrong
// type: usage and its counts, choices and their delta, content, tool_calls
// and their members (null counts as absent everywhere). The reasoning
// fields, refusal, finish_reason, the usage details and the members of
// "error" of a wrong type are skipped. Integers must be
// whole numbers within 64 bits. Invalid UTF-8 and lone surrogate escapes in
// strings become U+FFFD. Repeated members: the last one wins.
bool DecodeChunk(std::string_view json, Chunk* out);

}  // namespace orv::llm
