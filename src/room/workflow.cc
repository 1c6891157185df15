// The master iteration with a project template and the master's document calls.
#include "room/room.h"

namespace orv::room {

bool Room::masterCallerDecidedIteration(const Context& ctx,
                                        std::vector<llm::ChatMessage>& masterMsgs,
                                        const std::string& skillXML, int iteration,
                                        std::map<std::string, int>&) {
  return masterLegacyIteration(ctx, masterMsgs, skillXML, iteration);
}

}  // namespace orv::room
