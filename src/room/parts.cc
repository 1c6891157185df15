// The event helpers of RoomParts: each builds one event for emit.
#include "room/parts.h"

#include <string>

namespace orv::room {

// Room::emit keeps the status and active agent of this event as the room's current ones; the
// action only travels with the event, and no row is stored.
void RoomParts::setStatus(std::string_view status, std::string_view activeAgent,
                          std::string_view action) {
  Event e;
  e.Type = event::kRoomStatus;
  e.Status = status;
  e.ActiveAgent = activeAgent;
  e.Action = action;
  emit(std::move(e));
}

void RoomParts::emitArtifact(std::string_view agentName, std::string_view filename,
                             std::string_view title) {
  Event e;
  e.Type = event::kArtifact;
  e.Agent = agentName;
  e.Filename = filename;
  e.Title = title;
  emit(std::move(e));
}

void RoomParts::emitError(std::string_view text, int64_t groupID) {
  Event e;
  // Zero leaves the choice to storeEvent, which then uses the running request's group, if there is
  // one.
  e.GroupID = groupID;
  e.Type = event::kAgentMessage;
  e.Agent = "system";
  e.Role = "error";
  e.Content = text;
  emit(std::move(e));
}

void RoomParts::emitModelFailure(std::string_view agentName, const Error& err) {
  if (err.Is(ErrorCode::kCancelled)) return;  // the user stopped the request
  // Passes no group, so the notice belongs to the running request.
  emitError(std::string(agentName) + " 调用模型失败: " + err.message());
}

}  // namespace orv::room
