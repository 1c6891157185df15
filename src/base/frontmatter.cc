/*
 * Reads definition files under a size cap and cuts their text into YAML and body at the first two
 * markers.
 */
#include "base/frontmatter.h"

#include "base/fs.h"
#include "base/text.h"

namespace orv {

Result<std::string> ReadDefinitionFile(const std::filesystem::path& path) {
  return ReadFileLimited(path, kMaxDefinitionBytes);
}

std::vector<std::string_view> SplitAtMarkers(std::string_view text) {
  return SplitN(text, "---", 3);
}

Result<Frontmatter> SplitFrontmatter(std::string_view text) {
  if (!text.starts_with("---")) return Fail("missing frontmatter", ErrorCode::kInvalid);
  auto parts = SplitAtMarkers(text);
  if (parts.size() < 3) return Fail("invalid frontmatter", ErrorCode::kInvalid);
  // parts[0] is the empty text before the leading marker: "---a---b" gives "", "a", "b".
  return Frontmatter{std::string(parts[1]), std::string(Trim(parts[2]))};
}

}  // namespace orv
