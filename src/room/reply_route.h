// Where an agent's reply goes, as a pure decision: a file the member was
// told to write, a template file it owns, a document named after its title,
// or the chat. The callers gather the facts and carry the decision out.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "room/types.h"

namespace orv::room {

// What the decision needs to know of the room.
struct RouteFacts {
  std::string member;
  // The template file the member's run was told to produce, if any.
  std::optional<std::string> givenTarget;
  // The member's own template files in template order (empty without a
  // template), and the template file that the reply's title names.
  std::vector<ProjectFile> owned;
  std::optional<ProjectFile> titleMatch;
  // Whether a workspace file does not exist yet.
  std::function<bool(const std::string& path)> missing;
  // The file the member's documents went to before, if any.
  std::optional<std::string> knownArtifact;
  std::time_t now = 0;  // for a file name made from the time
};

struct ReplyRoute {
  enum class Kind {
    kGivenFile,     // the file the member was told to produce
    kTemplateFile,  // one of the member's template files
    kDocument,      // a document under its title's file name
    kChat,          // no file: a chat line
  };
  Kind kind = Kind::kChat;
  std::string path;     // the file to write (not for kChat)
  std::string content;  // the text to write (not for kChat)
  // Announced as an "artifact" with this title once saved; nothing for a
  // template file the member owns.
  std::optional<std::string> artifactTitle;
};

// The rules, in order: a given target takes the trimmed reply under a
// heading of its name; an owned template file (the only one, the one the
// title names, the one the first line names or names it, the first not
// written, the last for a reply of more than 200 characters) takes the
// reply under a heading unless it begins with "# "; a reply that is a
// document goes to the member's known file or one named after its title;
// anything else is a chat line.
ReplyRoute RouteReply(const RouteFacts& facts, const std::string& reply);

}  // namespace orv::room
