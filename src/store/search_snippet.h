// The snippet of a search hit: a window of the highlighted text (each match
// between \x02 and \x03) around its first match, cut only outside a match,
// with "…" where text was left out. Matches that touch are joined into one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::store {

inline constexpr size_t kSnippetBefore = 20;  // characters before the first match
inline constexpr size_t kSnippetChars = 64;   // characters in all, more when a match runs on

std::string CutSnippet(std::string_view highlighted);

}  // namespace orv::store
