// The "orv" FTS5 tokenizer: single-character tokens for CJK text, unicode61
// for the rest.
#include "store/search_tokenizer.h"

#include <sqlite3.h>

#include <new>

namespace orv::store {

bool IsSingleCharToken(uint32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) ||  // hiragana, katakana
         (cp >= 0x3400 && cp <= 0x4DBF) ||  // CJK extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||  // CJK unified ideographs
         (cp >= 0xAC00 && cp <= 0xD7AF) ||  // Hangul syllables
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // CJK compatibility ideographs
         (cp >= 0x20000 && cp <= 0x3FFFF);  // CJK extensions B and later
}

namespace {

// The code point at text[i] and its length in bytes; a malformed byte counts
// as one byte of a non-CJK run.
uint32_t decode(const unsigned char* s, int n, int i, int& len) {
  unsigned char c = s[i];
  len = 1;
  int need = 0;
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0) {
    need = 1;
  } else if ((c & 0xF0) == 0xE0) {
    need = 2;
  } else if ((c & 0xF8) == 0xF0) {
    need = 3;
  } else {
    return 0xFFFD;
  }
  if (i + need > n - 1) return 0xFFFD;
  uint32_t cp = c & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  len = need + 1;
  return cp;
}

struct Tokenizer {
  fts5_tokenizer inner;  // unicode61's functions
  Fts5Tokenizer* state;  // unicode61's instance
};

// Carries the caller's callback into unicode61, shifting its offsets by the
// start of the run it was given.
struct Shift {
  void* ctx;
  int (*token)(void*, int, const char*, int, int, int);
  int offset;
};

int shiftedToken(void* p, int flags, const char* tok, int n, int start, int end) {
  auto* s = static_cast<Shift*>(p);
  return s->token(s->ctx, flags, tok, n, start + s->offset, end + s->offset);
}

int create(void* api, const char**, int, Fts5Tokenizer** out) {
  auto* fts = static_cast<fts5_api*>(api);
  void* userData = nullptr;
  fts5_tokenizer inner;
  int rc = fts->xFindTokenizer(fts, "unicode61", &userData, &inner);
  if (rc != SQLITE_OK) return rc;
  auto* t = new (std::nothrow) Tokenizer{inner, nullptr};
  if (!t) return SQLITE_NOMEM;
  const char* args[] = {"remove_diacritics", "2"};
  rc = inner.xCreate(userData, args, 2, &t->state);
  if (rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<Tokenizer*>(p);
  t->inner.xDelete(t->state);
  delete t;
}

int tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n,
             int (*token)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<Tokenizer*>(p);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  int runStart = 0;
  auto flush = [&](int end) -> int {
    if (end <= runStart) return SQLITE_OK;
    Shift shift{ctx, token, runStart};
    return t->inner.xTokenize(t->state, &shift, flags, text + runStart, end - runStart,
                              shiftedToken);
  };
  for (int i = 0; i < n;) {
    int len = 1;
    uint32_t cp = decode(s, n, i, len);
    if (IsSingleCharToken(cp)) {
      if (int rc = flush(i); rc != SQLITE_OK) return rc;
      if (int rc = token(ctx, 0, text + i, len, i, i + len); rc != SQLITE_OK) return rc;
      runStart = i + len;
    }
    i += len;
  }
  return flush(n);
}

}  // namespace

Status RegisterSearchTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
    return Fail("search index: this SQLite has no FTS5");
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api) return Fail("search index: this SQLite has no FTS5");
  static fts5_tokenizer vtab = {create, destroy, tokenize};
  if (api->xCreateTokenizer(api, "orv", api, &vtab, nullptr) != SQLITE_OK)
    return Fail(std::string("search index: ") + sqlite3_errmsg(db));
  return {};
}

}  // namespace orv::store
