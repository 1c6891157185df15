/*
 * Keeps one access token in a file, reading it when the file is there and making it when it is
 * not. LoadOrMakeToken drives the rest: it opens the path and hands the descriptor to ReadToken,
 * or draws a token with RandomHex, creates the file exclusively and fills it through WriteToken.
 * These helpers leave the descriptor open; LoadOrMakeToken closes it.
 */
#include "api/access_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/http/access.h"
#include "base/log.h"

namespace orv::api {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr off_t kLargestFile = 4096;

Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string what(op);
  if (!path.empty()) what += " " + path.string();
  return Error(what + ": " + std::strerror(err));
}

// `bytes` must not exceed 64, the size of buf. Each byte gives two digits, so the 32 of
// kTokenBytes become 64 characters.
Result<std::string> RandomHex(size_t bytes) {
  unsigned char buf[64];
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    // High half first: 0xa7 becomes "a7".
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The checks use the open descriptor, so they apply to the very file that is read, even if the
// path is replaced meanwhile.
Result<std::string> ReadToken(int fd, const std::filesystem::path& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path.string() + ": not a regular file");
  if (st.st_size > kLargestFile) return Fail(path.string() + ": too large for a token");
  // 077 covers every permission of group and others; a 0640 file is narrowed to 0600 before its
  // token is used.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) return Fail(ErrnoError("chmod", path, errno));
    Logf("warning: %s was readable by others; its mode is now 0600", path.c_str());
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Drops the newline WriteToken adds, which is not part of the token.
  std::string token(TrimSpace(text));
  if (!http::IsValidToken(token))
    return Fail(path.string() +
                ": not a valid access token (1 to 256 letters, digits, '-', '.', '_' or '~'); "
                "remove the file to have a new one made");
  return token;
}

Status WriteToken(int fd, const std::filesystem::path& path, const std::string& token) {
  std::string text = token + "\n";
  size_t put = 0;
  while (put < text.size()) {
    ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", path, errno));
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Fail(ErrnoError("fsync", path, errno));
  return {};
}

}  // namespace

std::filesystem::path TokenFilePath(const std::filesystem::path& dbPath) {
  return dbPath.parent_path() / ".orvanta-token";
}

Result<std::string> LoadOrMakeToken(const std::filesystem::path& path) {
  // The second round is for a file that another process creates between the two opens; it reads
  // that file's token.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto token = ReadToken(fd, path);
      ::close(fd);
      return token;
    }
    if (errno != ENOENT) return Fail(ErrnoError("open", path, errno));
    auto token = RandomHex(kTokenBytes);
    if (!token) return Fail(std::move(token).error());
    // O_EXCL makes the creation fail if the file has appeared since, so a token made by another
    // start is not overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // made meanwhile: read that one
      return Fail(ErrnoError("create", path, errno));
    }
    Status written = WriteToken(fd, path, *token);
    ::close(fd);
    // A partly written file left here would be read as the token on the next start.
    if (!written) {
      (void)::unlink(path.c_str());  // the write's failure is the one to report
      return Fail(std::move(written).error());
    }
    Logf("made a new access token in %s", path.c_str());
    return token;
  }
  return Fail(path.string() + ": could not be read or made");
}

}  // namespace orv::api
