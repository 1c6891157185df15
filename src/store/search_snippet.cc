#include "store/search_snippet.h"

#include <algorithm>
#include <vector>

namespace orv::store {
namespace {

constexpr char kOpen = '\x02';
constexpr char kClose = '\x03';

bool startsChar(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

bool wordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::string CutSnippet(std::string_view highlighted) {
  // Matches that touch ("\x03\x02") become one.
  std::string text;
  text.reserve(highlighted.size());
  for (size_t i = 0; i < highlighted.size(); ++i) {
    if (highlighted[i] == kClose && i + 1 < highlighted.size() && highlighted[i + 1] == kOpen) {
      ++i;
      continue;
    }
    text += highlighted[i];
  }
  // Where each character starts, and the first match.
  std::vector<size_t> at;
  size_t first = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kOpen && first == std::string::npos) first = at.size();
    if (text[i] != kOpen && text[i] != kClose && startsChar(text[i])) at.push_back(i);
  }
  const bool found = first != std::string::npos;
  if (!found) first = 0;  // no match: the start of the text
  // A window that ends at the text's end starts early enough to be full.
  size_t start = first > kSnippetBefore ? first - kSnippetBefore : 0;
  start = at.size() > kSnippetChars ? std::min(start, at.size() - kSnippetChars) : 0;
  // Not inside a word: from the next one on.
  while (start > 0 && start < first && wordChar(text[at[start - 1]]) && wordChar(text[at[start]]))
    ++start;
  while (start > 0 && start < first && text[at[start]] == ' ') ++start;

  std::string out = start > 0 ? "…" : "";
  // From the first character kept (the match's mark when the window starts on it).
  size_t from = start < at.size() ? at[start] : text.size();
  if (found && start == first) from = text.rfind(kOpen, from);
  size_t end = start + kSnippetChars;
  bool inside = false;
  for (size_t i = from, chars = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == kOpen || c == kClose) {
      inside = c == kOpen;
    } else if (startsChar(c)) {
      if (chars >= end && !inside) return out + "…";
      ++chars;
    }
    out += c;
  }
  return out;
}

}  // namespace orv::store
