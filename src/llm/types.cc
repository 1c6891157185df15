#include "llm/types.h"

namespace orv::llm {

OrderedJson ToJson(const ToolCall& call) {
  OrderedJson fn;
  fn["name"] = call.function.name;
  fn["arguments"] = call.function.arguments;
  OrderedJson out;
  out["id"] = call.id;
  out["type"] = call.type;
  out["function"] = std::move(fn);
  return out;
}

OrderedJson ToJson(const ChatMessage& msg) {
  OrderedJson out;
  out["role"] = msg.role;
  out["content"] = msg.content;
  if (!msg.tool_calls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const ToolCall& call : msg.tool_calls) calls.push_back(ToJson(call));
    out["tool_calls"] = std::move(calls);
  }
  if (!msg.tool_call_id.empty()) out["tool_call_id"] = msg.tool_call_id;
  return out;
}

OrderedJson ToJson(const ToolDefinition& tool) {
  OrderedJson fn;
  fn["name"] = tool.function.name;
  fn["description"] = tool.function.description;
  // The schema is raw JSON text and goes out as JSON. Text that is not valid
  // JSON cannot be sent verbatim inside the request; it becomes an empty
  // object, so the tool is still offered, without parameter schema.
  auto params = ParseOrderedJson(tool.function.parameters);
  fn["parameters"] = params ? std::move(*params) : OrderedJson::object();
  OrderedJson out;
  out["type"] = tool.type;
  out["function"] = std::move(fn);
  return out;
}

}  // namespace orv::llm
