// The process-wide logger: every line goes to standard error with the local
// date and time ("2025/03/01 14:25:30 ") in front. There are no levels.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// Writes one line (a line feed is added when missing).
void Log(std::string_view line);
// printf-style formatting of one line.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs the line and ends the process with exit status 1.
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A text in double quotes with quotes, backslashes and control characters
// escaped (the "%q" form of log lines).
std::string Quote(std::string_view s);

}  // namespace orv
