#include "room/utils.h"

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/safe_name.h"
#include "base/yaml.h"

namespace orv::room {

Result<Config> parseRoomConfig(std::string_view data) {
  if (data.size() < 3 || !data.starts_with("---"))
    return Fail("missing frontmatter", ErrorCode::kInvalid);
  auto parts = SplitAtMarkers(data);
  if (parts.size() < 3) return Fail("invalid frontmatter", ErrorCode::kInvalid);
  auto map = ORV_TRY(ParseYamlMapping(parts[1]));
  Config cfg;
  ORV_TRY(YamlString(map, "name", cfg.Name));
  ORV_TRY(YamlString(map, "type", cfg.Type));
  ORV_TRY(YamlString(map, "master", cfg.Master));
  ORV_TRY(YamlStringList(map, "members", cfg.Members));
  ORV_TRY(YamlString(map, "color", cfg.Color));
  ORV_TRY(YamlString(map, "team", cfg.Team));
  return cfg;
}

std::filesystem::path resolveAgentPath(const std::filesystem::path& agentsDir,
                                       std::string_view team, std::string_view name) {
  if (!IsSafeName(name)) return {};
  if (!team.empty() && IsSafeName(team)) {
    auto p = agentsDir / std::string(team) / std::string(name);
    if (Exists(p)) return p;
  }
  return agentsDir / std::string(name);
}

}  // namespace orv::room

namespace orv::room {

Assignments parseAssignments(std::string_view) { return {}; }
Assignments parseUserMentions(std::string_view, const std::function<bool(const std::string&)>&) {
  return {};
}
bool isConversational(std::string_view) { return false; }
std::string extractTitle(std::string_view) { return {}; }
std::string titleToFilename(std::string_view, std::string_view agentName, std::time_t) {
  return std::string(agentName) + ".md";
}

}  // namespace orv::room
