// Skill tool calls: a bash command run in the room directory.
#include "room/room.h"

namespace orv::room {

std::string Room::executeToolCall(const Context&, const llm::ToolCall&) { return {}; }

}  // namespace orv::room
