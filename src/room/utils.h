// Text conventions of the room: room.md parsing and agent directory lookup.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "room/types.h"

namespace orv::room {

// Reads the YAML block of room.md: "missing frontmatter" without a leading
// "---", "invalid frontmatter" with fewer than two markers, or the YAML error.
Result<Config> parseRoomConfig(std::string_view data);

// <agents>/<team>/<name> when the team is set and that entry exists, else
// <agents>/<name>. An unsafe agent name (empty, ".", "..", a separator) names
// no directory: the result is empty. An unsafe team name counts as no team.
// So room.md cannot point outside the agents directory.
std::filesystem::path resolveAgentPath(const std::filesystem::path& agentsDir,
                                       std::string_view team, std::string_view name);

}  // namespace orv::room
