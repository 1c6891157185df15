// The master's document calls of a project template: the system itself
// asks the master for a file it owns, or for the next chapter of the
// dynamic series. Both extend the request's master conversation.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "llm/types.h"
#include "room/types.h"

namespace orv::room {

class RoomParts;
class Turn;

// Asks for, saves and announces one template file of the master.
void masterFileCall(RoomParts& room, Turn& turn, const Context& ctx,
                    std::vector<llm::ChatMessage>& masterMsgs, const ProjectFile& file);
// Asks for, saves and announces the next chapter in `dir`.
void masterChapterFileCall(RoomParts& room, Turn& turn, const Context& ctx,
                           std::vector<llm::ChatMessage>& masterMsgs, const std::string& dir,
                           const std::string& chapterHint);
// The file name (within dir) of a chapter text: its title, or "第N章.md".
std::string extractChapterFilename(const RoomParts& room, const std::string& text,
                                   const std::string& dir);

}  // namespace orv::room
