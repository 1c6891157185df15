/*
 * Formats text and writes timestamped lines to standard error. Logf and Fatalf build their line
 * with VSprintf and pass it to Log, which adds the stamp and writes under a process-wide mutex.
 * Sprintf shares the same formatter but returns the string, and Quote escapes text so that it
 * stays on one line.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace orv {
namespace {

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf consumes its argument list, so it gets a copy and ap remains usable for a
  // second pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // n excludes the terminating NUL: 511 characters fit the stack buffer, while 512 need a second
  // pass into 513 bytes, trimmed back afterwards.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(n);
  return out;
}

std::mutex& LogMutex() {
  static std::mutex mu;  // keeps lines from different threads whole
  return mu;
}

}  // namespace

void Log(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp;
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(LogMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  Log(line);
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = VSprintf(fmt, ap);
  va_end(ap);
  Log(line);
  // Ends at once, without running static destructors or atexit handlers; Log has already flushed
  // the line.
  std::_Exit(1);
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VSprintf(fmt, ap);
  va_end(ap);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up don't compare as negative and UTF-8 passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orv
