// File helpers with the data directories' conventions: directories 0755 with
// all parents, files written whole with 0644. Errors read like
// "open rooms/x/room.md: No such file or directory" and missing files carry
// ErrorCode::kNotFound.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv {

namespace fs = std::filesystem;

// The data directories. Below each of them the helpers here open nothing
// through a symbolic link: every step of a path is resolved beneath its
// data directory and follows no link (the data directory itself may be
// one). A link found there fails with "<op> <path>: symbolic link refused"
// (ErrorCode::kInvalid); the listings leave links out. Set once at start;
// paths elsewhere are opened as the system does.
void SetDataRoots(const std::vector<fs::path>& roots);

// open(2) with `flags` (O_CLOEXEC added) and `mode` under the rule above.
// The caller closes the descriptor.
Result<int> OpenData(const fs::path& path, int flags, mode_t mode = 0644);

Result<std::string> ReadFile(const fs::path& path);
// Reads at most `limit` bytes: a longer file fails with kTooLarge before
// anything of it is read.
Result<std::string> ReadFileLimited(const fs::path& path, uint64_t limit);
// Replaces the file's content (creates it with 0644 when missing, keeps the
// permission bits of a file it replaces). The text goes to a temporary file
// in the same directory, which is flushed to disk and renamed over the old
// one: a crash leaves either the old or the new content, never a cut one.
Status WriteFile(const fs::path& path, std::string_view data);
// As WriteFile, with the content copied from the open descriptor `from`
// (read to its end) in blocks, never held whole in memory.
Status WriteFileFrom(const fs::path& path, int from);
// True for the name of WriteFile's temporary files: ".orvanta-tmp-" and six
// letters or digits.
bool IsTempFileName(std::string_view name);
// Removes the temporary files a crash left anywhere under `roots`: regular
// files with such a name, nothing else (symbolic links are neither followed
// nor removed). Logs and returns how many. For start-up, before anything
// writes.
size_t RemoveStaleTempFiles(const std::vector<fs::path>& roots);

// Creates the directory and its missing parents with 0755.
Status MakeDirs(const fs::path& path);

bool IsDir(const fs::path& path);
// True for any kind of entry, a dangling symbolic link included.
bool Exists(const fs::path& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself (symbolic links are not followed)
};
// The entries of a directory in ascending byte order of their names (below
// a data directory without symbolic links).
Result<std::vector<DirEntry>> ListDir(const fs::path& path);

// A fresh private directory under TMPDIR ("/tmp" when unset), removed when the
// object goes away.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace orv
