// The messages a browser sends on a room's WebSocket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::api {

struct InboundMessage {
  // "user_message", "stop", "set_mode", "approve_assignments",
  // "reject_assignments", "run_command", "run_all_commands" or
  // "refuse_command"
  std::string Type;
  std::string Content;   // chat text of a "user_message"
  std::string UserName;  // sender's display name; empty = the local user
  std::string Mode;      // "plan" or "build" for a "set_mode"
  std::string Comment;   // the reason of a "reject_assignments" or "refuse_command"
  // The approved tasks of an "approve_assignments": [{"to", "task"}, ...].
  std::vector<std::pair<std::string, std::string>> Assignments;
};

// Decodes one message: a JSON object whose keys match the fields without
// regard to letter case; other keys are ignored, null leaves a field empty.
// Anything else (not JSON, not an object, a non-text value for type,
// content, user_name or mode) does not decode. `comment` is read only for a
// "reject_assignments" or "refuse_command" and `assignments` only for an "approve_assignments";
// a value of the wrong shape there is ignored with a log line.
std::optional<InboundMessage> DecodeInbound(std::string_view text);

}  // namespace orv::api
