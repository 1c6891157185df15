// Workspace documents: saving with stored versions, listing, the prompt
// block, document detection, routing of member replies and edit blocks.
#include "room/workspace.h"

#include "room/room.h"

namespace orv::room {

bool isDocument(std::string_view) { return false; }
std::vector<std::string> splitDocuments(std::string_view) { return {}; }

void Room::saveWorkspace(const std::string&, const std::string&) {}
std::vector<std::string> Room::listWorkspaceFiles() const { return {}; }
std::string Room::buildWorkspaceContext() const { return {}; }
bool Room::hasTodoList() const { return false; }
std::pair<std::string, bool> Room::saveAgentOutput(const std::string&, const std::string&,
                                                   const std::string&) {
  return {"", false};
}
std::pair<std::string, bool> Room::applyDocumentEdit(const std::string&) { return {"", false}; }

}  // namespace orv::room
