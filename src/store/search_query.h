// The user's search text as an FTS5 MATCH expression. The user never writes
// FTS5 syntax: every word or "quoted phrase" becomes a quoted phrase (so
// AND, OR, NEAR, parentheses, colons and quotes inside it are plain text),
// all of them required; a trailing * asks for words that begin so, a
// leading - excludes a word or phrase.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::store {

// The MATCH expression of `text`. kInvalid "empty search" when the text holds
// no word or CJK character to look for, kInvalid "a search needs a word that
// is not excluded" when every term is excluded.
Result<std::string> BuildMatchQuery(std::string_view text);

}  // namespace orv::store
