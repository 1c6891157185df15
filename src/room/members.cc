// Member runs in parallel, their tool loop, output routing, the second round
// and the challenge round.
#include "room/room.h"

namespace orv::room {

std::map<std::string, std::string> Room::runMembersParallel(const Context&, const Assignments&,
                                                            SharedBoard&, const std::string&) {
  return {};
}
Room::MemberContext Room::buildMemberContext(const std::string&, const std::string&,
                                             const SharedBoard&,
                                             const std::vector<llm::ToolDefinition>&,
                                             const std::string&) {
  return {};
}
std::string Room::runToolLoop(const Context&, const std::string&, agent::Agent&,
                              std::vector<llm::ChatMessage>&,
                              const std::vector<llm::ToolDefinition>&, BatchResults&) {
  return {};
}
void Room::routeMemberOutput(const Context&, const std::string&, const std::string&,
                             agent::Agent&, const std::optional<ProjectFile>&, const std::string&,
                             SharedBoard&, BatchResults&) {}
void Room::runSecondRound(const Context&, BatchResults&, SharedBoard&,
                          const std::vector<llm::ToolDefinition>&, const std::string&) {}
void Room::runChallengeRound(const Context&, SharedBoard&, const std::string&) {}

}  // namespace orv::room
