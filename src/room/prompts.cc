// Prompt blocks shared by several prompts: the team roster and the skills summary.
#include "room/prompts.h"

#include "base/log.h"

namespace orv::room {

std::string buildTeamXML(const std::map<std::string, std::shared_ptr<agent::Agent>>& members) {
  std::string out = "<team_members>\n";
  // The name shown is the map's key, under which Room::Open loaded the member.
  for (const auto& [name, member] : members) {
    out +=
        Sprintf("  <member>\n    <name>%s</name>\n    <description>%s</description>\n  </member>\n",
                name.c_str(), member->config().Description.c_str());
  }
  out += "</team_members>";
  return out;
}

std::string buildSkillSummary(const std::vector<skill::Meta>& skills) {
  // Returns before the opening tag, so a prompt gets no empty block.
  if (skills.empty()) return {};
  std::string out = "<available_skills>\n";
  // Tells the reading agent that the tools are for the members and can be hinted at when it
  // assigns tasks.
  out += "以下工具可供团队成员使用，你可以在分配任务时提示成员使用对应的工具：\n";
  for (const auto& s : skills)
    out += Sprintf("  - %s: %s\n", s.Name.c_str(), s.Description.c_str());
  out += "</available_skills>";
  return out;
}

}  // namespace orv::room
