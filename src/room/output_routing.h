// Where an agent's reply goes (a template file, a document named after its
// title, or the chat) and the find-and-replace edit blocks agents write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::room {

class RoomParts;

// Routes a member's reply (reply_route.h) and carries the decision out:
// (file name written or empty, whether the reply was saved as a document).
// givenTarget: the template file the member's run was told to produce.
// storeChatLine false: the chat line of a reply that is no document is
// shown but not stored (the caller stored the reply itself). A document
// that cannot be written is shown as a chat line; a template file that
// cannot be written is not. "task_done" ends every route except a given
// target that could not be written. `cutNotice` (the notice of a reply
// that was cut off, or empty) ends a saved document as a quoted line, so
// that its text says it is incomplete.
std::pair<std::string, bool> saveAgentOutput(RoomParts& room, const std::string& name,
                                             const std::string& reply, const std::string& task,
                                             bool storeChatLine = true,
                                             const std::optional<std::string>& givenTarget = {},
                                             std::string_view cutNotice = {});

// Applies the edit blocks of a text to the workspace, as the master's
// writes: (file name of the last applied edit or empty, whether any applied).
std::pair<std::string, bool> applyDocumentEdit(RoomParts& room, const std::string& text);

}  // namespace orv::room
