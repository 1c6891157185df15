#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv {
namespace {

Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err),
               err == ENOENT || err == ENOTDIR ? ErrorCode::kNotFound : ErrorCode::kUnknown);
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(ErrnoError("read", path, EISDIR));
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
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFile(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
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
