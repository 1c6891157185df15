/*
 * Decodes a browser's JSON text into an InboundMessage in one pass over the object's keys. A
 * single unfit value rejects the whole message, so a caller does not receive a half-filled one.
 */
#include "api/ws_message.h"

#include "base/json.h"
#include "base/text.h"

namespace orv::api {

std::optional<InboundMessage> DecodeInbound(std::string_view text) {
  auto parsed = ParseOrderedJson(text);
  if (!parsed) return std::nullopt;
  // A bare `null` counts as a message with all fields empty.
  if (parsed->is_null()) return InboundMessage{};
  if (!parsed->is_object()) return std::nullopt;
  InboundMessage msg;
  for (const auto& [key, value] : parsed->items()) {
    // Keys that differ only in case share a field: a later text replaces the earlier one, while
    // assignments add up.
    std::string k = ToLowerAscii(key);
    if (k == "assignments") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::nullopt;
      for (const auto& item : value) {
        if (!item.is_object()) return std::nullopt;
        auto to = item.find("to");
        auto task = item.find("task");
        // `to` is required, but a missing or null `task` becomes an empty string.
        if (to == item.end() || !to->is_string()) return std::nullopt;
        if (task != item.end() && !task->is_null() && !task->is_string()) return std::nullopt;
        msg.Assignments.emplace_back(
            to->get<std::string>(),
            task == item.end() || task->is_null() ? std::string() : task->get<std::string>());
      }
      continue;
    }
    std::string* field = nullptr;
    if (k == "type") field = &msg.Type;
    else if (k == "content") field = &msg.Content;
    else if (k == "user_name") field = &msg.UserName;
    else if (k == "mode") field = &msg.Mode;
    else if (k == "comment") field = &msg.Comment;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return msg;
}

}  // namespace orv::api
