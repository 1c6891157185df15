// Prompt blocks shared by several prompts: the team roster and the skills summary.
#include "room/room.h"

namespace orv::room {

std::string Room::buildTeamXML() const { return "<team_members>\n</team_members>"; }
std::string Room::buildSkillSummary() const { return {}; }

}  // namespace orv::room
