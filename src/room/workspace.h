// The workspace of a room: the directory of the documents the team writes
// and the user edits. Every write goes through Write, whoever makes it (a
// room's agents or the REST endpoints): one path rule, the replaced text
// kept as a version with the name of whoever wrote it, one writer per file
// at a time, and a "workspace_file" event only after the text is on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "room/types.h"
#include "store/store.h"

namespace orv::room {

class Workspace {
 public:
  // Receives the "workspace_file" event of every write (without room_id).
  using AnnounceFunc = std::function<void(Event)>;

  // Runs one write; the owner may refuse it (a room being deleted) or hold
  // something around it.
  using GuardFunc = std::function<Status(const std::function<Status()>& write)>;

  // `dir` is <room>/workspace, `roomID` the room name the versions are filed
  // under; `store` may be null (no versions are kept); `guard` may be null.
  Workspace(std::filesystem::path dir, std::string roomID, std::shared_ptr<store::Store> store,
            AnnounceFunc announce, GuardFunc guard = nullptr);

  const std::filesystem::path& dir() const { return dir_; }

  // The file of a relative name ("a.md", "chapters/第1章.md"; "." and empty
  // elements dropped) inside dir, or nothing for an absolute name, a ".."
  // element, a backslash or NUL, or no element at all. Writes file the
  // versions and events of a name under its clean form.
  static std::optional<std::filesystem::path> Resolve(const std::filesystem::path& dir,
                                                      std::string_view name);

  // Replaces the text of `name` by `content`, written by `author` (an agent
  // name, or "user" for an edit over REST). Creates the directories on the
  // way. A non-empty replaced text becomes a version carrying the name of
  // the writer of that text (empty when unknown). A refused name is
  // kInvalid and touches nothing; a failed write is returned and announces
  // nothing. Writers of one file, in any room object or request, take turns.
  Status Write(std::string_view name, std::string_view content, std::string_view author);

  // Replaces the first occurrence of `find` in the file by `replacement`, as
  // one turn of the file's writers. False when the file cannot be read or
  // holds no `find`.
  Result<bool> ReplaceFirst(std::string_view name, std::string_view find,
                            std::string_view replacement, std::string_view author);

  // The top-level files (no directories, no names beginning with "."), in
  // ascending byte order; empty when the directory is missing.
  std::vector<std::string> List() const;
  // The documents as a prompt block within the character budgets, or empty.
  std::string PromptBlock() const;
  // True when the workspace holds a file "TodoList.md".
  bool HasTodoList() const;
  // True when `name` is safe and no such file exists yet.
  bool Missing(std::string_view name) const;

 private:
  // The "workspace_file" event of a finished write.
  void announceWrite(std::string_view name) const;
  Status guarded(const std::function<Status()>& write) const;

  const std::filesystem::path dir_;
  const std::string roomID_;
  const std::shared_ptr<store::Store> store_;
  const AnnounceFunc announce_;
  const GuardFunc guard_;
};

}  // namespace orv::room
