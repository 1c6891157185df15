// Workspace documents: saving with stored versions, listing, the prompt
// block, document detection, routing of member replies and edit blocks.
#include "room/workspace.h"

#include <re2/re2.h>

#include "base/fs.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/room.h"
#include "room/utils.h"

namespace orv::room {
namespace {

// Per-file and total character budgets of the workspace block.
constexpr size_t kFileBudget = 4000;
constexpr size_t kTotalBudget = 20000;

size_t countOf(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size()))
    ++n;
  return n;
}

std::string_view withoutMd(std::string_view path) {
  if (path.ends_with(".md")) path.remove_suffix(3);
  return path;
}

// An edit block: file name, text to find, replacement.
const RE2& editBlockRE() {
  static const RE2 re(
      R"((?s)<<<EDIT\s+(.+?)>>>\s*<<<FIND>>>\s*(.+?)\s*<<<REPLACE>>>\s*(.+?)\s*<<<END>>>)");
  return re;
}

}  // namespace

bool isDocument(std::string_view text) {
  size_t n = CountChars(text);
  if ((text.find("\n# ") != std::string_view::npos || text.starts_with("# ")) && n > 300)
    return true;
  if (countOf(text, "\n## ") >= 2 && n > 200) return true;
  return text.find("《") != std::string_view::npos && text.find("》") != std::string_view::npos &&
         n > 300 && countOf(text, "\n") >= 6;
}

std::vector<std::string> splitDocuments(std::string_view text) {
  std::string all = "\n" + std::string(text);
  auto pieces = Split(all, "\n# ");
  std::vector<std::string> docs;
  if (pieces.size() < 2) return docs;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string doc = "# " + std::string(Trim(pieces[i]));
    if (CountChars(doc) > 200) docs.push_back(std::move(doc));
  }
  return docs;
}

void Room::saveWorkspace(const std::string& given, const std::string& content) {
  // "./a.md" and "a//b.md" name files inside the workspace; the file is
  // known (versions, events) by its clean name.
  auto clean = CleanRelativeName(given);
  if (!clean) return;  // absolute or climbing out: nothing happens at all
  const std::string& name = *clean;
  auto path = SafeJoin(workspaceDir(), name);
  if (!path) return;
  (void)MakeDirs(path->parent_path());
  if (Store_) {
    if (auto prev = ReadFile(*path); prev && !prev->empty())
      (void)Store_->InsertFileVersion(Config_.Name, name, *prev, "");
  }
  (void)WriteFile(*path, content);
  Event e;
  e.Type = event::kWorkspaceFile;
  e.Filename = name;
  e.Action = "updated";
  emit(std::move(e));
}

std::vector<std::string> Room::listWorkspaceFiles() const {
  std::vector<std::string> names;
  auto entries = ListDir(workspaceDir());
  if (!entries) return names;
  for (const auto& entry : *entries) {
    if (entry.is_dir || entry.name.starts_with('.')) continue;
    names.push_back(entry.name);
  }
  return names;
}

std::string Room::buildWorkspaceContext() const {
  auto entries = ListDir(workspaceDir());
  if (!entries) return {};
  std::string body;
  size_t total = 0;
  for (const auto& entry : *entries) {
    if (entry.is_dir || entry.name.starts_with('.')) continue;
    auto data = ReadFile(workspaceDir() / entry.name);
    if (!data || data->empty()) continue;
    std::string text = std::move(*data);
    size_t count = CountChars(text);
    if (count > kFileBudget) {
      text = std::string(TruncateChars(text, kFileBudget)) + "\n...(截断)";
      count = kFileBudget;
    }
    if (total + count <= kTotalBudget) {
      body += "\n--- 📎 " + entry.name + " ---\n" + text + "\n";
      total += count;
    } else {
      body += "\n--- 📎 " + entry.name + " --- (已省略，超出上下文限制)\n";
    }
  }
  if (body.empty()) return {};
  return "<workspace_files>\n以下是团队已产出的文档，可供参考和评审：" + body +
         "</workspace_files>";
}

bool Room::hasTodoList() const {
  auto path = workspaceDir() / "TodoList.md";
  return Exists(path) && !IsDir(path);
}

std::pair<std::string, bool> Room::saveAgentOutput(const std::string& name,
                                                   const std::string& reply,
                                                   const std::string& task, bool storeChatLine) {
  auto taskDone = [&] {
    Event e;
    e.Type = event::kTaskDone;
    e.Agent = name;
    e.Task = task;
    emit(std::move(e));
  };

  // Template routing: the member's own files decide.
  if (projectTemplate_) {
    std::vector<ProjectFile> owned = findOwnerFiles(name);
    std::optional<std::string> target;
    if (owned.size() == 1) {
      target = owned.front().Path;
    } else if (owned.size() > 1) {
      // 1. the title names one of the member's files
      if (std::string title = extractTitle(reply); !title.empty()) {
        if (auto match = matchTemplateFile(title); match && match->Owner == name)
          target = match->Path;
      }
      // 2. the first line names a file, or a file names the first line
      if (!target) {
        std::string_view first = reply;
        if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
        first = Trim(first);
        while (!first.empty() && (first.front() == '#' || first.front() == ' '))
          first.remove_prefix(1);
        if (!first.empty()) {
          for (const auto& f : owned) {
            std::string_view base = withoutMd(f.Path);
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
          auto clean = CleanRelativeName(f.Path);
          auto path = clean ? SafeJoin(workspaceDir(), *clean) : std::nullopt;
          if (path && !Exists(*path)) {
            target = f.Path;
            break;
          }
        }
      }
      // 4. a long reply goes into the last file
      if (!target && CountChars(reply) > 200) target = owned.back().Path;
    }
    if (target) {
      std::string content = Trim(reply).starts_with("# ")
                                ? reply
                                : "# " + std::string(withoutMd(*target)) + "\n\n" + reply;
      saveWorkspace(*target, content);
      setMemberArtifact(name, *target);
      taskDone();
      return {*target, true};
    }
  }

  // General routing.
  std::pair<std::string, bool> result{"", false};
  if (isDocument(reply)) {
    std::string title = extractTitle(reply);
    std::string file;
    if (auto known = memberArtifact(name)) {
      file = std::move(*known);
    } else {
      file = titleToFilename(title, name, now());
      setMemberArtifact(name, file);
    }
    saveWorkspace(file, reply);
    emitArtifact(name, file, title);
    result = {file, true};
  } else {
    Event e;
    e.Type = event::kAgentMessage;
    e.Agent = name;
    e.Role = "member";
    e.Content = reply;
    e.NoStore = !storeChatLine;
    emit(std::move(e));
    setLastActiveMember(name);
  }
  taskDone();
  return result;
}

std::pair<std::string, bool> Room::applyDocumentEdit(const std::string& text) {
  std::pair<std::string, bool> result{"", false};
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece fileGroup, findGroup, replaceGroup;
  while (RE2::FindAndConsume(&input, editBlockRE(), &fileGroup, &findGroup, &replaceGroup)) {
    std::string file(Trim(std::string_view(fileGroup.data(), fileGroup.size())));
    std::string_view find = Trim(std::string_view(findGroup.data(), findGroup.size()));
    std::string_view replacement = Trim(std::string_view(replaceGroup.data(), replaceGroup.size()));

    auto clean = CleanRelativeName(file);
    if (!clean) continue;
    file = std::move(*clean);
    auto path = SafeJoin(workspaceDir(), file);
    if (!path) continue;
    auto current = ReadFile(*path);
    if (!current) continue;
    size_t pos = current->find(find);
    if (pos == std::string::npos) continue;
    std::string updated = *current;
    updated.replace(pos, find.size(), replacement);
    saveWorkspace(file, updated);
    result = {file, true};
  }
  return result;
}

}  // namespace orv::room
