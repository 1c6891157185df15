/*
 * Decides where a member's reply ends up and applies the edit blocks agents write. With a project
 * template, the files the member owns are tried first. If none is chosen, a reply that reads as a
 * document is saved to a file, and any other reply becomes a chat line. Each way out of the
 * routing emits a task-done event last. The file remembered in the room's conversation links the
 * calls, because a member's later document goes back to it.
 */
#include <re2/re2.h>

#include "base/log.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/documents.h"
#include "room/output_routing.h"
#include "room/room.h"
#include "room/utils.h"
#include "room/workspace.h"

namespace orv::room {
namespace {

// An edit block: file name, text to find, replacement.
const RE2& editBlockRE() {
  // Built once, on first use. (?s) lets a group span lines, and the lazy groups end at the nearest
  // marker, so two blocks in one text stay separate.
  static const RE2 re(
      R"((?s)<<<EDIT\s+(.+?)>>>\s*<<<FIND>>>\s*(.+?)\s*<<<REPLACE>>>\s*(.+?)\s*<<<END>>>)");
  return re;
}

}  // namespace

std::pair<std::string, bool> saveAgentOutput(Room& room, const std::string& name,
                                                   const std::string& reply,
                                                   const std::string& task, bool storeChatLine) {
  auto taskDone = [&] {
    Event e;
    e.Type = event::kTaskDone;
    e.Agent = name;
    e.Task = task;
    room.emit(std::move(e));
  };

  // Template routing: the member's own files decide.
  if (room.projectTemplate()) {
    std::vector<ProjectFile> owned = room.project().findOwnerFiles(name);
    std::optional<std::string> target;
    // A sole file takes the reply whatever its title or length.
    if (owned.size() == 1) {
      target = owned.front().Path;
    } else if (owned.size() > 1) {
      // 1. the title names one of the member's files
      if (std::string title = extractTitle(reply); !title.empty()) {
        // The owner check keeps a title that names another member's file from overwriting that
        // file.
        if (auto match = room.project().matchTemplateFile(title); match && match->Owner == name)
          target = match->Path;
      }
      // 2. the first line names a file, or a file names the first line
      if (!target) {
        std::string_view first = reply;
        if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
        first = Trim(first);
        // Drops the heading marks, so "## Plan" is compared as "Plan".
        while (!first.empty() && (first.front() == '#' || first.front() == ' '))
          first.remove_prefix(1);
        // An empty string is found in every name and would pick the first file.
        if (!first.empty()) {
          for (const auto& f : owned) {
            const std::string base = withoutMd(f.Path);
            if (first.find(base) != std::string_view::npos ||
                base.find(first) != std::string_view::npos) {
              target = f.Path;
              break;
            }
          }
        }
      }
      // 3. the first file not written yet
      if (!target) {
        for (const auto& f : owned) {
          if (room.workspace().Missing(f.Path)) {
            target = f.Path;
            break;
          }
        }
      }
      // 4. a long reply goes into the last file
      if (!target && CountChars(reply) > 200) target = owned.back().Path;
    }
    // Without a target, such as a reply of 200 characters when all owned files exist, the general
    // routing below decides.
    if (target) {
      const std::string content = Trim(reply).starts_with("# ")
                                      ? reply
                                      : "# " + withoutMd(*target) + "\n\n" + reply;
      // Not saved: the room was told; the task ends without a document.
      if (!room.saveWorkspace(name, *target, content)) {
        taskDone();
        return {"", false};
      }
      room.conversation().setMemberArtifact(name, *target);
      taskDone();
      return {*target, true};
    }
  }

  // General routing.
  std::pair<std::string, bool> result{"", false};
  std::string title, file;
  if (isDocument(reply)) {
    title = extractTitle(reply);
    // A remembered file wins over the new title: a second document under another title overwrites
    // the first one instead of adding a file.
    auto known = room.conversation().memberArtifact(name);
    file = known ? std::move(*known) : titleToFilename(title, name, room.now());
  }
  // A document that cannot be written is shown as a chat line instead.
  if (!file.empty() && room.saveWorkspace(name, file, reply)) {
    room.conversation().setMemberArtifact(name, file);
    room.emitArtifact(name, file, title);
    result = {file, true};
  } else {
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = name;
    e.Role = "member";
    e.Content = reply;
    // emit broadcasts before it looks at NoStore, so the line is still shown.
    e.NoStore = !storeChatLine;
    room.emit(std::move(e));
    room.conversation().setLastActiveMember(name);
  }
  taskDone();
  return result;
}

std::pair<std::string, bool> applyDocumentEdit(Room& room, const std::string& text) {
  std::pair<std::string, bool> result{"", false};
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece fileGroup, findGroup, replaceGroup;
  // Each match moves input past its block, and text between blocks is skipped. The groups are
  // views into text, not copies.
  while (RE2::FindAndConsume(&input, editBlockRE(), &fileGroup, &findGroup, &replaceGroup)) {
    std::string file(Trim(std::string_view(fileGroup.data(), fileGroup.size())));
    std::string_view find = Trim(std::string_view(findGroup.data(), findGroup.size()));
    std::string_view replacement = Trim(std::string_view(replaceGroup.data(), replaceGroup.size()));

    auto clean = CleanRelativeName(file);
    if (!clean) continue;
    file = std::move(*clean);
    const std::string author = room.master() ? room.master()->name() : std::string();
    auto applied = room.workspace().ReplaceFirst(file, find, replacement, author);
    if (!applied) {
      Logf("[room %s] edit of %s failed: %s", room.config().Name.c_str(), file.c_str(),
           applied.error().message().c_str());
      continue;
    }
    // A skipped or failed block leaves result alone: if a.md is edited and b.md then fails, the
    // answer is still a.md and true.
    if (*applied) result = {file, true};
  }
  return result;
}

}  // namespace orv::room
