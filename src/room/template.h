// Project templates declared in a team's TEAM.md.
#pragma once

#include <optional>
#include <string_view>

#include "room/types.h"

namespace orv::room {

// The template of the first ```project-template block of a TEAM.md body, or
// none when there is no block or it declares no entry.
std::optional<ProjectTemplate> parseProjectTemplate(std::string_view body);

}  // namespace orv::room
