// What counts as a document, and how a reply splits into several.
#include "room/documents.h"

#include "base/text.h"

namespace orv::room {
namespace {

// Counts matches that do not overlap. `sub` must not be empty, or the search would not advance.
size_t countOf(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size()))
    ++n;
  return n;
}

}  // namespace

bool isDocument(std::string_view text) {
  size_t n = CountChars(text);
  if ((text.find("\n# ") != std::string_view::npos || text.starts_with("# ")) && n > 300)
    return true;
  // A heading on the very first line has no newline before it and is not counted: "## a\n## b\n##
  // c" gives 2, just enough.
  if (countOf(text, "\n## ") >= 2 && n > 200) return true;
  return text.find("《") != std::string_view::npos && text.find("》") != std::string_view::npos &&
         n > 300 && countOf(text, "\n") >= 6;
}

std::vector<std::string> splitDocuments(std::string_view text) {
  // The added newline lets a heading at the very start split like the others. "Hi\n# A\nx" gives
  // "\nHi" and "A\nx"; the first piece is text before any heading and is skipped.
  std::string all = "\n" + std::string(text);
  auto pieces = Split(all, "\n# ");
  std::vector<std::string> docs;
  if (pieces.size() < 2) return docs;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string doc = "# " + std::string(Trim(pieces[i]));
    if (CountChars(doc) > 200) docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace orv::room
