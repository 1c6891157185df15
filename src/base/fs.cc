#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "base/log.h"
#include "base/mutex.h"

namespace orv {
namespace {

// ENOTDIR counts as not found too: a path that leads through a plain file names no entry.
Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err),
               err == ENOENT || err == ENOTDIR ? ErrorCode::kNotFound : ErrorCode::kUnknown);
}

// A symbolic link met below a data directory.
Error linkRefused(std::string_view op, const fs::path& path) {
  return Error(std::string(op) + " " + path.string() + ": symbolic link refused",
               ErrorCode::kInvalid);
}

// ELOOP and EXDEV from a resolution that follows no link and stays beneath.
Error openError(std::string_view op, const fs::path& path, int err, bool beneath) {
  if (beneath && (err == ELOOP || err == EXDEV)) return linkRefused(op, path);
  return ErrnoError(op, path, err);
}

struct DataRoots {
  Mutex mu;
  std::vector<fs::path> roots GUARDED_BY(mu);  // absolute, normal
};

DataRoots& dataRoots() {
  static DataRoots* r = new DataRoots();
  return *r;
}

fs::path absoluteNormal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// The data directory that `path` lies below, and the path relative to it;
// nothing for a path elsewhere (or a data directory itself).
struct Beneath {
  fs::path root;
  fs::path rel;
};
std::optional<Beneath> beneathRoot(const fs::path& path) {
  const fs::path abs = absoluteNormal(path);
  MutexLock lock(dataRoots().mu);
  for (const fs::path& root : dataRoots().roots) {
    fs::path rel = abs.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    return Beneath{root, std::move(rel)};
  }
  return std::nullopt;
}

// True for a data directory and everything below one.
bool atOrBelowRoot(const fs::path& path) {
  const fs::path abs = absoluteNormal(path);
  MutexLock lock(dataRoots().mu);
  for (const fs::path& root : dataRoots().roots) {
    fs::path rel = abs.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// openat(2) of `rel` beneath `dirfd`, following no symbolic link on the way:
// openat2 where the kernel has it, else one step at a time with O_NOFOLLOW.
int openBeneath(int dirfd, const fs::path& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // (O_TMPFILE holds the bit of O_DIRECTORY: it is set only when all of it is.)
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (size_t i = 0; cur >= 0 && i < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i] == "." || parts[i].empty()) {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == parts.size();
    int next = last
                   ? ::openat(cur, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                   : ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

// The open directory of a data directory.
int openRoot(const fs::path& root) {
  return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// OpenData's descriptor, or -1 with errno set; `beneath` tells whether the
// path lies below a data directory.
int openData(const fs::path& path, int flags, mode_t mode, bool* beneath) {
  auto below = beneathRoot(path);
  *beneath = below.has_value();
  if (!below) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  int root = openRoot(below->root);
  if (root < 0) return -1;
  int fd = openBeneath(root, below->rel, flags, mode);
  const int err = errno;
  ::close(root);
  errno = err;
  return fd;
}

// `n` letters and digits, for the names of temporary files.
std::string randomLetters(size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(n, 'a');
  for (char& c : out) c = kLetters[gen() % kLetters.size()];
  return out;
}

// Reads the file; past `limit` bytes it stops and fails with kTooLarge.
Result<std::string> readUpTo(const fs::path& path, uint64_t limit) {
  int fd = ORV_TRY(OpenData(path, O_RDONLY));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(ErrnoError("read", path, EISDIR));
  }
  auto tooLarge = [&] {
    return Fail(Sprintf("read %s: file is larger than %llu bytes", path.c_str(),
                        static_cast<unsigned long long>(limit)),
                ErrorCode::kTooLarge);
  };
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > limit) {
      ::close(fd);
      return tooLarge();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// WriteFile's temporary files: this and mkostemp's six characters.
constexpr std::string_view kTempPrefix = ".orvanta-tmp-";

Status writeAll(int fd, const fs::path& path, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    // One call may take only part of the data; the next round continues at done.
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes a new version of `path` through `fill` into a temporary file beside
// it, flushes it and renames it over `path`. The temporary file is removed
// on failure.
template <class Fill>
Status replaceFile(const fs::path& path, Fill fill) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return Fail(ErrnoError("open", path, EISDIR));
  // Everything happens relative to the open directory, so that no link can
  // be slipped in between the checks and the rename.
  bool beneath = false;
  const int dfd = openData(dir, O_RDONLY | O_DIRECTORY, 0, &beneath);
  if (dfd < 0) return Fail(openError("open", path, errno, beneath));
  mode_t mode = 0644;
  struct stat old{};
  if (::fstatat(dfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode) && beneathRoot(path)) {
      ::close(dfd);
      return Fail(linkRefused("open", path));
    }
    // A dangling link keeps its lstat: it is then no directory either.
    if (S_ISLNK(old.st_mode)) (void)::fstatat(dfd, name.c_str(), &old, 0);
    if (S_ISDIR(old.st_mode)) {
      ::close(dfd);
      return Fail(ErrnoError("open", path, EISDIR));
    }
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  // A short hidden name: the file's own may already be as long as allowed.
  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string tmpl = std::string(kTempPrefix) + randomLetters(6);
    fd = ::openat(dfd, tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      tmpName = std::move(tmpl);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    const int err = errno;
    ::close(dfd);
    return Fail(ErrnoError("open", path, err));
  }
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlinkat(dfd, tmpName.c_str(), 0);
    ::close(dfd);
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", path, errno));
  if (Status st = fill(fd); !st) return fail(std::move(st).error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmpName.c_str(), 0);
    ::close(dfd);
    return Fail(ErrnoError("close", path, err));
  }
  // rename(2) replaces a link itself, never what it points to.
  if (::renameat(dfd, tmpName.c_str(), dfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dfd, tmpName.c_str(), 0);
    ::close(dfd);
    return Fail(ErrnoError("rename", path, err));
  }
  // The new directory entry survives a power loss too; the rename itself
  // is done, so a failed sync is no failure of it.
  (void)::fsync(dfd);
  ::close(dfd);
  return {};
}

}  // namespace

void SetDataRoots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> normal;
  for (const auto& r : roots) normal.push_back(absoluteNormal(r));
  MutexLock lock(dataRoots().mu);
  dataRoots().roots = std::move(normal);
}

Result<int> OpenData(const fs::path& path, int flags, mode_t mode) {
  bool beneath = false;
  int fd = openData(path, flags, mode, &beneath);
  if (fd < 0) return Fail(openError("open", path, errno, beneath));
  return fd;
}

Result<std::string> ReadFile(const fs::path& path) { return readUpTo(path, UINT64_MAX); }

Result<std::string> ReadFileLimited(const fs::path& path, uint64_t limit) {
  return readUpTo(path, limit);
}

bool IsTempFileName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

size_t RemoveStaleTempFiles(const std::vector<fs::path>& roots) {
  size_t removed = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!IsTempFileName(it->path().filename().string())) continue;
      std::error_code typeEc;
      if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
      if (::unlink(it->path().c_str()) == 0) ++removed;
    }
  }
  if (removed > 0) Logf("已删除 %zu 个遗留的临时文件", removed);
  return removed;
}

Status WriteFile(const fs::path& path, std::string_view data) {
  return replaceFile(path, [&](int fd) { return writeAll(fd, path, data.data(), data.size()); });
}

Status WriteFileFrom(const fs::path& path, int from) {
  // Copying starts at the current offset of `from`, which stays open for the caller.
  return replaceFile(path, [&](int fd) -> Status {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read", path, errno));
      }
      if (n == 0) return {};
      ORV_TRY(writeAll(fd, path, buf, static_cast<size_t>(n)));
    }
  });
}

Status MakeDirs(const fs::path& path) {
  if (path.empty()) return {};
  if (auto below = beneathRoot(path)) {
    // The data directory first (as below), then each level inside it,
    // created and entered without following a link.
    ORV_TRY(MakeDirs(below->root));
    int cur = openRoot(below->root);
    if (cur < 0) return Fail(ErrnoError("mkdir", below->root, errno));
    fs::path done = below->root;
    for (const fs::path& part : below->rel) {
      done /= part;
      if (::mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(cur);
        return Fail(ErrnoError("mkdir", done, err));
      }
      int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      ::close(cur);
      if (next < 0) {
        struct stat st{};
        if (err == ELOOP ||
            (err == ENOTDIR && ::lstat(done.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
          return Fail(linkRefused("mkdir", path));
        return Fail(ErrnoError("mkdir", done, err));
      }
      cur = next;
    }
    ::close(cur);
    return {};
  }
  std::string p = path.string();
  // Create each missing prefix in turn so that every new level gets 0755.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(ErrnoError("mkdir", prefix, errno));
  }
  if (!IsDir(path)) return Fail(ErrnoError("mkdir", path, ENOTDIR));
  return {};
}

bool IsDir(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::vector<DirEntry>> ListDir(const fs::path& path) {
  std::vector<DirEntry> out;
  if (atOrBelowRoot(path)) {
    int fd = ORV_TRY(OpenData(path, O_RDONLY | O_DIRECTORY));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("open", path, err));
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;  // a link below a data directory is not listed
      out.push_back({std::string(name), S_ISDIR(st.st_mode)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Fail(ErrnoError("open", path, ec.value()));
  for (const auto& entry : it) {
    std::error_code tec;
    bool dir = entry.is_directory(tec) && !entry.is_symlink(tec);
    out.push_back({entry.path().filename().string(), dir});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
  tmpl += "/";
  tmpl += prefix;
  tmpl += "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError("mkdtemp", tmpl, errno));
  return TempDir(fs::path(tmpl));
}

TempDir::~TempDir() {
  // A moved-from object has an empty path and no longer owns the directory.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace orv
