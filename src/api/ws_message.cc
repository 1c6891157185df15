#include "api/ws_message.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace orv::api {

namespace {

// The approved tasks of an "approve_assignments": [{"to", "task"}, ...];
// nullopt when the value has another shape.
std::optional<std::vector<std::pair<std::string, std::string>>> DecodeAssignments(
    const OrderedJson& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_array()) return std::nullopt;
  for (const auto& item : value) {
    if (!item.is_object()) return std::nullopt;
    auto to = item.find("to");
    auto task = item.find("task");
    if (to == item.end() || !to->is_string()) return std::nullopt;
    if (task != item.end() && !task->is_null() && !task->is_string()) return std::nullopt;
    out.emplace_back(to->get<std::string>(), task == item.end() || task->is_null()
                                                 ? std::string()
                                                 : task->get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<InboundMessage> DecodeInbound(std::string_view text) {
  // No client message has an object of more than a few keys; a bound keeps
  // a hostile frame's decoding short.
  constexpr size_t kMaxMessageKeys = 1000;
  auto parsed = ParseOrderedJson(text, kMaxMessageKeys);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return InboundMessage{};
  if (!parsed->is_object()) return std::nullopt;
  InboundMessage msg;
  // The keys of every message first; the type says which others count.
  for (const auto& [key, value] : parsed->items()) {
    std::string k = ToLowerAscii(key);
    std::string* field = nullptr;
    if (k == "type")
      field = &msg.Type;
    else if (k == "content")
      field = &msg.Content;
    else if (k == "user_name")
      field = &msg.UserName;
    else if (k == "mode")
      field = &msg.Mode;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  const bool approve = msg.Type == "approve_assignments";
  const bool reject = msg.Type == "reject_assignments" || msg.Type == "refuse_command";
  if (!approve && !reject) return msg;
  // The approval's own keys, read only for its two messages; a value of the
  // wrong shape is left out with a log line.
  for (const auto& [key, value] : parsed->items()) {
    std::string k = ToLowerAscii(key);
    if (value.is_null()) continue;
    if (k == "comment" && reject) {
      if (value.is_string()) {
        msg.Comment = value.get<std::string>();
      } else {
        Logf("[ws] %s: comment ignored: not a string", msg.Type.c_str());
      }
    } else if (k == "assignments" && approve) {
      if (auto list = DecodeAssignments(value)) {
        msg.Assignments = std::move(*list);
      } else {
        Logf("[ws] %s: assignments ignored: not a list of {\"to\", \"task\"}", msg.Type.c_str());
      }
    }
  }
  return msg;
}

}  // namespace orv::api
