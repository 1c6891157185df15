// The full-text tokenizer "orv" of the search index: each Han, kana or
// Hangul character is a token of its own, so that a phrase of two or more
// such characters finds every text holding that substring; every other run
// of text goes to SQLite's "unicode61" tokenizer (words, case and
// diacritics folded). Registered on each connection, before any statement
// touches the search tables.
#pragma once

#include <cstdint>

#include "base/error.h"

struct sqlite3;

namespace orv::store {

// Registers the tokenizer "orv" on `db`. Fails when the library has no FTS5.
Status RegisterSearchTokenizer(sqlite3* db);

// True for a code point that is indexed one character at a time.
bool IsSingleCharToken(uint32_t cp);

}  // namespace orv::store
