// The room's text rules on model and user output: assignments and mentions,
// titles and the file names made from them (always one safe element that
// fits the file system and ends in ".md"), document detection and
// splitting, and project templates.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>

#include "base/safe_name.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "room/documents.h"
#include "room/template.h"
#include "room/utils.h"
#include "room/workspace.h"

namespace {

void checkFileName(const std::string& name) {
  FUZZ_CHECK(orv::IsSafeName(name));
  FUZZ_CHECK(name.size() <= orv::room::kMaxFileNameBytes);
  FUZZ_CHECK(name.ends_with(".md"));
  FUZZ_CHECK(name.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orv::room;

  static const std::set<std::string> kMembers = {"writer", "planner", "critic", "作者"};
  // An assignment's name is one line ("ASSIGN: : task" gives an empty one,
  // which no member has).
  for (const auto& [name, task] : parseAssignments(text))
    FUZZ_CHECK(name.find('\n') == std::string::npos);
  auto mentions =
      parseUserMentions(text, [](const std::string& n) { return kMembers.contains(n); });
  for (const auto& [name, task] : mentions) FUZZ_CHECK(kMembers.contains(name));
  (void)isConversational(text);

  std::string title = extractTitle(text);
  checkFileName(titleToFilename(title, "writer", 0));
  checkFileName(titleToFilename(text, "writer", 0));
  std::string fitted = fitFileName(text);
  FUZZ_CHECK(fitted.size() <= kMaxFileNameBytes && fitted.ends_with(".md"));
  FUZZ_CHECK(fitted.find('\0') == std::string::npos);

  (void)isDocument(text);
  for (const auto& doc : splitDocuments(text)) {
    FUZZ_CHECK(doc.starts_with("# "));
    FUZZ_CHECK(orv::CountChars(doc) > 200);
  }

  if (auto tpl = parseProjectTemplate(text)) FUZZ_CHECK(!tpl->Files.empty());
  return 0;
}
