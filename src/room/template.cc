// The project template's answers. A room without a template owns no files,
// matches no titles and has no project or workflow block.
#include "base/log.h"
#include "room/room.h"
#include "room/template.h"

namespace orv::room {

std::optional<ProjectTemplate> parseProjectTemplate(std::string_view) { return std::nullopt; }

std::vector<ProjectFile> Room::findOwnerFiles(const std::string&) const { return {}; }

std::optional<ProjectFile> Room::findMemberTargetFile(const std::string& member) const {
  Logf("[room %s] findMemberTargetFile(%s): no owner files found", Config_.Name.c_str(),
       member.c_str());
  return std::nullopt;
}

std::optional<ProjectFile> Room::matchTemplateFile(const std::string&) const {
  return std::nullopt;
}

std::string Room::buildProjectContext(const std::string&) const { return {}; }
std::string Room::buildWorkflowStep() const { return {}; }

}  // namespace orv::room
