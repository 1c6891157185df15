// The frontmatter document: "---", a YAML block, "---", a body. Every
// definition file (AGENT.md, SKILL.md, USER.md, room.md, TEAM.md) is read
// through these functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv {

struct Frontmatter {
  std::string yaml;  // the text between the first two "---"
  std::string body;  // everything after the second "---", trimmed
};

// The largest definition file (AGENT.md, SOUL.md, SKILL.md, USER.md,
// PROFILE.md, room.md, TEAM.md, SYSTEM.md, team.yaml) that is read.
inline constexpr size_t kMaxDefinitionBytes = 1024 * 1024;

// Reads a definition file; one larger than kMaxDefinitionBytes fails
// (ErrorCode::kTooLarge) without being read.
Result<std::string> ReadDefinitionFile(const std::filesystem::path& path);

// The text cut at the first two occurrences of "---" (plain search, not
// whole lines) into at most three pieces.
std::vector<std::string_view> SplitAtMarkers(std::string_view text);

// Fails with "missing frontmatter" when the text does not begin with "---"
// and with "invalid frontmatter" when it has fewer than two markers.
Result<Frontmatter> SplitFrontmatter(std::string_view text);

}  // namespace orv
