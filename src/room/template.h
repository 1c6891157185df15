// Project templates declared in a team's TEAM.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "room/types.h"

namespace orv::room {

// The template of the first ```project-template block of a TEAM.md body, or
// none when there is no block or it declares no entry. Phase numbers too
// large for an int are clamped to INT_MAX.
std::optional<ProjectTemplate> parseProjectTemplate(std::string_view body);

// The template's open-ended series of files (chapters): the directory they
// go into (without a trailing "/"), its owner and phase. All empty and 0
// when the template has no dynamic entry.
struct DynamicFileInfo {
  std::string Dir;
  std::string Owner;
  int Phase = 0;
};

// Whether an entry is a static file: neither a directory nor dynamic.
inline bool isStaticFile(const ProjectFile& f) { return !f.IsDir && !f.Dynamic; }

}  // namespace orv::room
