#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace orv {
namespace {

Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err),
               err == ENOENT || err == ENOTDIR ? ErrorCode::kNotFound : ErrorCode::kUnknown);
}

// Reads the file; past `limit` bytes it stops and fails with kTooLarge.
Result<std::string> readUpTo(const fs::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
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
  mode_t mode = 0644;
  struct stat old{};
  if (::stat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return Fail(ErrnoError("open", path, EISDIR));
    if (S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  // A short hidden name: the file's own may already be as long as allowed.
  std::string tmpl = (dir / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", path, errno));
  if (Status st = fill(fd); !st) return fail(std::move(st).error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError("close", path, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(ErrnoError("rename", path, err));
  }
  // The new directory entry survives a power loss too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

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
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace orv
