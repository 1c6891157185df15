// Prompt blocks shared by several prompts, as pure functions of what they
// show: the team roster and the skills summary.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "skill/skill.h"

namespace orv::room {

// "<team_members>" with one entry (name, description) per member, in the
// dictionary's order; the two tags alone for a room without members.
std::string buildTeamXML(const std::map<std::string, std::shared_ptr<agent::Agent>>& members);

// "<available_skills>" with one line (name: description) per skill; empty
// without skills.
std::string buildSkillSummary(const std::vector<skill::Meta>& skills);

}  // namespace orv::room
