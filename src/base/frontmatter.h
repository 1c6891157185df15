// The frontmatter document: "---", a YAML block, "---", a body. Every
// definition file (AGENT.md, SKILL.md, USER.md, room.md, TEAM.md) is read
// through these functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv {

struct Frontmatter {
  std::string yaml;  // the text between the first two "---"
  std::string body;  // everything after the second "---", trimmed
};

// The text cut at the first two occurrences of "---" (plain search, not
// whole lines) into at most three pieces.
std::vector<std::string_view> SplitAtMarkers(std::string_view text);

// Fails with "missing frontmatter" when the text does not begin with "---"
// and with "invalid frontmatter" when it has fewer than two markers.
Result<Frontmatter> SplitFrontmatter(std::string_view text);

}  // namespace orv
