// Building the MATCH expression of a user's search text.
#include "store/search_query.h"

#include <vector>

namespace orv::store {
namespace {

// Turns search text into an FTS5 expression in two steps: the text is split into terms with their
// prefix and exclusion marks, then each term is quoted and put in the required or the excluded
// part. Terms without anything to index are dropped on the way, so an error depends on what is
// left, not on the raw text.
struct Term {
  std::string text;
  bool prefix = false;
  bool excluded = false;
};

// Blanks and control characters (NUL included) separate terms.
bool isSpace(char c) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass as blanks without
  // this cast.
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// True when the text has something the tokenizer indexes: an ASCII letter
// or digit, or any non-ASCII character (letters of other scripts, CJK).
bool hasWord(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))
      return true;
  }
  return false;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // FTS5 writes a quote inside a string as two.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<Term> split(std::string_view text) {
  std::vector<Term> terms;
  size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    Term t;
    // A dash standing alone is read as a word and later dropped by hasWord.
    if (text[i] == '-' && i + 1 < text.size() && !isSpace(text[i + 1])) {
      t.excluded = true;
      ++i;
    }
    if (text[i] == '"') {
      size_t end = text.find('"', i + 1);
      // An unclosed quote runs to the end: for "ab the term is ab, and i becomes 4, past the size
      // of 3, which ends the loop.
      if (end == std::string_view::npos) end = text.size();
      t.text = std::string(text.substr(i + 1, end - i - 1));
      i = end + 1;
      if (i < text.size() && text[i] == '*') {
        t.prefix = true;
        ++i;
      }
    } else {
      size_t end = i;
      while (end < text.size() && !isSpace(text[end]) && text[end] != '"') ++end;
      std::string_view word = text.substr(i, end - i);
      while (word.ends_with('*')) {
        t.prefix = true;
        word.remove_suffix(1);
      }
      t.text = std::string(word);
      i = end;
    }
    if (hasWord(t.text)) terms.push_back(std::move(t));
  }
  return terms;
}

}  // namespace

Result<std::string> BuildMatchQuery(std::string_view text) {
  std::vector<Term> terms = split(text);
  std::string required;
  std::string excluded;
  for (const Term& t : terms) {
    std::string phrase = quoted(t.text) + (t.prefix ? "*" : "");
    if (t.excluded) {
      excluded += " NOT " + phrase;
    } else {
      if (!required.empty()) required += ' ';
      required += phrase;
    }
  }
  if (terms.empty()) return Fail("empty search", ErrorCode::kInvalid);
  if (required.empty())
    return Fail("a search needs a word that is not excluded", ErrorCode::kInvalid);
  if (excluded.empty()) return required;
  // For example, foo "b c"* -bar becomes ("foo" "b c"*) NOT "bar".
  return "(" + required + ")" + excluded;
}

}  // namespace orv::store
