// Text conventions of the room: room.md parsing and agent directory lookup.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "room/types.h"

namespace orv::room {

// Assignments written by a model: "@name task" lines (the task may go on
// over the following lines) and "ASSIGN: name: task" lines.
Assignments parseAssignments(std::string_view text);

// The user's direct assignments: lines that begin with "@" and a member name
// followed by a task on the same line.
Assignments parseUserMentions(std::string_view text,
                              const std::function<bool(const std::string&)>& isMember);

// Whether a message to a single member is small talk rather than a task.
bool isConversational(std::string_view text);

// The document title: first "# " line, else the text inside 《》, else the
// first "## " line, else "".
std::string extractTitle(std::string_view content);

// A workspace file name for a title, at most kMaxFileNameBytes long; an
// empty or unusable title gives "<agent>-YYYYMMDD-HHMMSS.md" at local time
// `now`.
std::string titleToFilename(std::string_view title, std::string_view agentName,
                            std::time_t now = std::time(nullptr));

// The result handed to the model for a tool call whose name is not one of
// the tools it was offered: nothing ran.
inline std::string unknownToolResult(std::string_view name) {
  return "未知工具: " + std::string(name);
}

// The longest file name the file systems take, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;

// A file name that the file system accepts: NUL bytes dropped, and a name
// longer than kMaxFileNameBytes cut at a character boundary so that it
// still ends in ".md" (added when missing).
std::string fitFileName(std::string_view name);
// A workspace path without its ".md" ending: the document's name.
std::string withoutMd(std::string_view path);
// The trimmed text as a document headed "# <heading>" unless it has a
// heading already.
std::string withHeading(std::string_view trimmed, std::string_view heading);

// Reads the YAML block of room.md: "missing frontmatter" without a leading
// "---", "invalid frontmatter" with fewer than two markers, or the YAML error.
Result<RoomFile> parseRoomFile(std::string_view data);

// <agents>/<team>/<name> when the team is set and that entry exists, else
// <agents>/<name>. An unsafe agent name (empty, ".", "..", a separator) names
// no directory: the result is empty. An unsafe team name counts as no team.
// So room.md cannot point outside the agents directory.
std::filesystem::path resolveAgentPath(const std::filesystem::path& agentsDir,
                                       std::string_view team, std::string_view name);

}  // namespace orv::room
