// Dispatch of a user message and the master's iterations.
#include "room/room.h"

namespace orv::room {

Status Room::HandleUserMessage(const Context& ctx, std::string userName, std::string content) {
  if (!master_) return Fail("room has no master agent configured");
  return Fail("message dispatch is not available in this build");
}

Status Room::handleDirectAssign(const Context&, const Assignments&) { return {}; }
Status Room::handleMemberConversation(const Context&, const std::string&, const std::string&) {
  return {};
}
bool Room::masterLegacyIteration(const Context&, std::vector<llm::ChatMessage>&,
                                 const std::string&, int) {
  return false;
}
bool Room::masterCallerDecidedIteration(const Context&, std::vector<llm::ChatMessage>&,
                                        const std::string&, int, std::map<std::string, int>&) {
  return false;
}

}  // namespace orv::room
