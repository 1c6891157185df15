// The workspace directory: path rule, versions with their authors, one
// writer per file, and the prompt block.
#include "room/workspace.h"

#include <map>

#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/safe_name.h"
#include "base/text.h"

namespace orv::room {
namespace {

// Per-file and total character budgets of the workspace block.
constexpr size_t kFileBudget = 4000;
constexpr size_t kTotalBudget = 20000;

// One workspace file of the process: its writers' lock and the writer of
// its current text (known once this process wrote it).
struct FileSlot {
  Mutex mu;
  std::string author GUARDED_BY(mu);
};

// The slot of a file, keyed by its absolute normal path, so that two room
// objects of one directory (a reloaded room, a REST handler) share it.
FileSlot& slotFor(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(file, ec);
  if (ec) key = file;
  key = key.lexically_normal();
  // Never destroyed: detached background threads may still write at exit.
  static auto* registryMu = new Mutex;
  static auto* slots = new std::map<std::string, std::unique_ptr<FileSlot>>;
  MutexLock lock(*registryMu);
  auto& slot = (*slots)[key.string()];
  if (!slot) slot = std::make_unique<FileSlot>();
  return *slot;
}

}  // namespace

Workspace::Workspace(std::filesystem::path dir, std::string roomID,
                     std::shared_ptr<store::Store> store, AnnounceFunc announce, GuardFunc guard)
    : dir_(std::move(dir)),
      roomID_(std::move(roomID)),
      store_(std::move(store)),
      announce_(std::move(announce)),
      guard_(std::move(guard)) {}

Status Workspace::guarded(const std::function<Status()>& write) const {
  return guard_ ? guard_(write) : write();
}

std::optional<std::filesystem::path> Workspace::Resolve(const std::filesystem::path& dir,
                                                        std::string_view name) {
  auto clean = CleanRelativeName(name);
  if (!clean) return std::nullopt;
  return SafeJoin(dir, *clean);
}

namespace {

// The write of Workspace::Write with the file's slot held.
Status writeHeld(FileSlot& slot, const std::filesystem::path& path, const std::string& roomID,
                 store::Store* store, std::string_view name, std::string_view content,
                 std::string_view author) REQUIRES(slot.mu) {
  ORV_TRY(MakeDirs(path.parent_path()));
  std::optional<std::string> prev;
  if (store) {
    if (auto text = ReadFile(path); text && !text->empty()) prev = std::move(*text);
  }
  ORV_TRY(WriteFile(path, content));
  // The replaced text as a version, the new one in the search index and the
  // document history, in one transaction. A record that cannot be kept is
  // no reason to refuse the edit: the text itself is written.
  if (store) {
    if (auto kept =
            store->RecordDocumentSave(roomID, std::string(name), std::string(content),
                                      std::string(author), prev ? &*prev : nullptr, slot.author);
        !kept)
      Logf("[room %s] 文档 %.*s 的版本记录失败: %s", roomID.c_str(), static_cast<int>(name.size()),
           name.data(), kept.error().message().c_str());
  }
  slot.author = std::string(author);
  return {};
}

}  // namespace

Status Workspace::Write(std::string_view given, std::string_view content, std::string_view author) {
  // "./a.md" and "a//b.md" name files inside the workspace; the file is
  // known (versions, events) by its clean name.
  auto clean = CleanRelativeName(given);
  auto path = clean ? SafeJoin(dir_, *clean) : std::nullopt;
  if (!path) return Fail("invalid file name " + Quote(given), ErrorCode::kInvalid);
  const std::string& name = *clean;
  FileSlot& slot = slotFor(*path);
  ORV_TRY(guarded([&]() -> Status {
    MutexLock lock(slot.mu);
    ORV_TRY_CTX(writeHeld(slot, *path, roomID_, store_.get(), name, content, author),
                "write " + name);
    return {};
  }));
  announceWrite(name);
  return {};
}

Result<bool> Workspace::ReplaceFirst(std::string_view given, std::string_view find,
                                     std::string_view replacement, std::string_view author) {
  auto clean = CleanRelativeName(given);
  auto path = clean ? SafeJoin(dir_, *clean) : std::nullopt;
  if (!path) return false;
  const std::string& name = *clean;
  FileSlot& slot = slotFor(*path);
  bool applied = false;
  ORV_TRY(guarded([&]() -> Status {
    MutexLock lock(slot.mu);
    auto current = ReadFile(*path);
    if (!current) return {};
    size_t pos = current->find(find);
    if (pos == std::string::npos) return {};
    std::string updated = *current;
    updated.replace(pos, find.size(), replacement);
    ORV_TRY_CTX(writeHeld(slot, *path, roomID_, store_.get(), name, updated, author),
                "write " + name);
    applied = true;
    return {};
  }));
  if (applied) announceWrite(name);
  return applied;
}

void Workspace::announceWrite(std::string_view name) const {
  if (!announce_) return;
  Event e;
  e.Type = event::kWorkspaceFile;
  e.Filename = std::string(name);
  e.Action = "updated";
  announce_(std::move(e));
}

std::vector<std::string> Workspace::List() const {
  std::vector<std::string> names;
  auto entries = ListDir(dir_);
  if (!entries) return names;
  for (const auto& entry : *entries) {
    if (entry.is_dir || entry.name.starts_with('.')) continue;
    names.push_back(entry.name);
  }
  return names;
}

std::string Workspace::PromptBlock() const {
  auto entries = ListDir(dir_);
  if (!entries) return {};
  std::string body;
  size_t total = 0;
  for (const auto& entry : *entries) {
    if (entry.is_dir || entry.name.starts_with('.')) continue;
    auto data = ReadFile(dir_ / entry.name);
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

bool Workspace::HasTodoList() const {
  auto path = dir_ / "TodoList.md";
  return Exists(path) && !IsDir(path);
}

bool Workspace::Missing(std::string_view name) const {
  auto path = Resolve(dir_, name);
  return path && !Exists(*path);
}

}  // namespace orv::room
