/*
 * Carries a member's reply from a decision to its effects. saveAgentOutput gathers facts from the
 * room, lets RouteReply choose the target without touching anything, then saves a document or
 * emits a chat line. applyDocumentEdit is a separate path: it takes edit blocks out of a text and
 * changes workspace files directly, without a routing decision.
 */
#include "room/output_routing.h"

#include <re2/re2.h>

#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/documents.h"
#include "room/parts.h"
#include "room/reply_route.h"
#include "room/utils.h"
#include "room/workspace.h"

namespace orv::room {
namespace {

// An edit block: file name, text to find, replacement.
const RE2& editBlockRE() {
  // The (?s) flag lets the dot match newlines, so the text to find and its replacement may span
  // lines. The lazy groups stop at the nearest marker, which keeps several blocks in one text
  // apart.
  static const RE2 re(
      R"((?s)<<<EDIT\s+(.+?)>>>\s*<<<FIND>>>\s*(.+?)\s*<<<REPLACE>>>\s*(.+?)\s*<<<END>>>)");
  return re;
}

}  // namespace

std::pair<std::string, bool> saveAgentOutput(RoomParts& room, const std::string& name,
                                             const std::string& reply, const std::string& task,
                                             bool storeChatLine,
                                             const std::optional<std::string>& givenTarget,
                                             std::string_view cutNotice) {
  auto taskDone = [&] {
    Event e;
    e.Type = event::kTaskDone;
    e.Agent = name;
    e.Task = task;
    room.emit(std::move(e));
  };

  RouteFacts facts;
  facts.member = name;
  facts.givenTarget = givenTarget;
  if (room.projectTemplate() && !givenTarget) {
    // Looked up only without a given target, because RouteReply returns on that target before it
    // reads these facts. The title matters only among several files; a single one is picked
    // without it.
    facts.owned = room.project().findOwnerFiles(name);
    if (std::string title = extractTitle(reply); facts.owned.size() > 1 && !title.empty())
      facts.titleMatch = room.project().matchTemplateFile(title);
  }
  facts.missing = [&room](const std::string& path) { return room.workspace().Missing(path); };
  facts.knownArtifact = room.conversation().memberArtifact(name);
  facts.now = room.now();
  const ReplyRoute route = RouteReply(facts, reply);

  if (route.kind != ReplyRoute::Kind::kChat) {
    std::string content = route.content;
    // The blank line keeps the quoted notice apart from the reply's last paragraph.
    if (!cutNotice.empty()) content += "\n\n> " + std::string(cutNotice) + "\n";
    if (room.saveDocument(name, route.path, content, route.artifactTitle)) {
      // Recorded only after a successful save; the next call reads it back as knownArtifact, so a
      // later document goes to the same file.
      room.conversation().setMemberArtifact(name, route.path);
      taskDone();
      return {route.path, true};
    }
    // Not saved (the room was told): a file the member was told to write
    // ends the run without more; a template file ends the task without a
    // document; a document is shown as a chat line instead.
    if (route.kind == ReplyRoute::Kind::kGivenFile) return {"", false};
    if (route.kind == ReplyRoute::Kind::kTemplateFile) {
      taskDone();
      return {"", false};
    }
  }
  // Reached by a chat reply and by a document whose save failed.
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = name;
  e.Role = "member";
  e.Content = reply;
  e.NoStore = !storeChatLine;
  room.emit(std::move(e));
  room.conversation().setLastActiveMember(name);
  taskDone();
  return {"", false};
}

std::pair<std::string, bool> applyDocumentEdit(RoomParts& room, const std::string& text) {
  std::pair<std::string, bool> result{"", false};
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece fileGroup, findGroup, replaceGroup;
  // Each match moves input past its block, so the blocks are applied in the order of the text.
  while (RE2::FindAndConsume(&input, editBlockRE(), &fileGroup, &findGroup, &replaceGroup)) {
    std::string file(Trim(std::string_view(fileGroup.data(), fileGroup.size())));
    std::string_view find = Trim(std::string_view(findGroup.data(), findGroup.size()));
    std::string_view replacement = Trim(std::string_view(replaceGroup.data(), replaceGroup.size()));

    auto clean = CleanRelativeName(file);
    // A rejected name skips only its own block.
    if (!clean) continue;
    file = std::move(*clean);
    const std::string author = room.master() ? room.master()->name() : std::string();
    auto applied = room.workspace().ReplaceFirst(file, find, replacement, author);
    if (!applied) {
      Logf("[room %s] edit of %s failed: %s", room.config().Name.c_str(), file.c_str(),
           applied.error().message().c_str());
      continue;
    }
    // With applied edits of a.md and then b.md the result names b.md; if the second fails, a.md
    // stays.
    if (*applied) result = {file, true};
  }
  return result;
}

}  // namespace orv::room
