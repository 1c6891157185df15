/*
 * Tests single path elements and builds relative paths by splitting at "/" and passing the
 * elements through IsSafeName. SafeJoin refuses the empty and "." elements that CleanRelativeName
 * drops, so a loosely written name has to go through CleanRelativeName first.
 */
#include "base/safe_name.h"

#include "base/text.h"

namespace orv {

bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxNameBytes) return false;
  // The explicit length 3 keeps the NUL in the searched set; a plain C string would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> SafeJoin(const std::filesystem::path& dir,
                                              std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::filesystem::path out = dir;
  for (std::string_view element : Split(name, "/")) {
    if (!IsSafeName(element)) return std::nullopt;
    out /= std::string(element);
  }
  return out;
}

std::optional<std::string> CleanRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  for (std::string_view element : Split(name, "/")) {
    if (element.empty() || element == ".") continue;
    if (!IsSafeName(element)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += element;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orv
