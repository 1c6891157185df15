// Names that come from outside (path parameters, request bodies, uploaded
// file names, archive entries, model output) reach the file system only
// through these checks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The longest path element the file systems take (NAME_MAX), in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// A single path element: not empty, not "." or "..", no "/" or "\", no NUL,
// at most kMaxNameBytes bytes.
bool IsSafeName(std::string_view name);

// Joins a relative multi-element name ("chapters/01.md") to `dir` when the
// result stays inside `dir`: no absolute name, no empty, "." or ".."
// element, no backslash or NUL. Returns nothing for an unsafe name.
std::optional<std::filesystem::path> SafeJoin(const std::filesystem::path& dir,
                                              std::string_view name);

// A relative multi-element name with its "." and empty elements dropped
// ("./a.md" and "a//b.md" name "a.md" and "a/b.md"), so that SafeJoin takes
// it. Nothing for an absolute name, a ".." element, a backslash or NUL, or a
// name with no element left.
std::optional<std::string> CleanRelativeName(std::string_view name);

}  // namespace orv
