/*
 * Handles UTF-8 text by code point and by substring: counting, cutting, trimming, splitting and
 * replacing. The character-aware scans rest on Decode, which takes an invalid byte as one
 * character of length 1, so they move forward on any input. The string_view results point into the
 * argument's memory, which must outlive them.
 */
#include "base/text.h"

namespace orv {
namespace {

// Decodes one code point at s[i]; returns its length (1 for an invalid byte)
// and the code point (0xFFFD when invalid).
size_t Decode(std::string_view s, size_t i, char32_t* cp) {
  // The index is not checked here; callers pass i < s.size().
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t c;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  if (i + len > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  // On a bad continuation byte only the lead byte is consumed, so the byte that broke the sequence
  // is decoded afresh.
  for (size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 =
    // 0xE9.
    c = (c << 6) | (cb & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
      (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = c;
  return len;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

size_t CountChars(std::string_view s) {
  size_t n = 0;
  char32_t cp;
  for (size_t i = 0; i < s.size(); i += Decode(s, i, &cp)) ++n;
  return n;
}

std::string_view TruncateChars(std::string_view s, size_t n) {
  size_t i = 0;
  char32_t cp;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += Decode(s, i, &cp);
  return s.substr(0, i);
}

std::string_view Trim(std::string_view s) {
  size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    size_t len = Decode(s, start, &cp);
    if (!IsSpace(cp)) break;
    start += len;
  }
  return TrimRight(s.substr(start));
}

std::string_view TrimRight(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t begin = end - 1;
    // Goes back over at most three continuation bytes, as the longest UTF-8 form has four bytes.
    while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80)
      --begin;
    char32_t cp;
    size_t len = Decode(s, begin, &cp);
    if (begin + len != end) {  // an invalid tail byte stands alone
      begin = end - 1;
      cp = 0xFFFD;
    }
    if (!IsSpace(cp)) break;
    end = begin;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, static_cast<size_t>(-1));
}

// Gives at most n pieces, the last holding the unsplit rest: "a,b,c" with n = 2 gives "a" and
// "b,c". Empty input gives one empty piece, and adjacent separators give empty pieces, which is
// how SafeJoin notices "a//b".
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, size_t n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

// Unlike Split, a run of white space separates only once, so no field is empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;  // start of the current field
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = Decode(s, i, &cp);
    if (IsSpace(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern would match at the same place without end.
  if (from.empty()) return std::string(s);
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    // Searching resumes after the match in s, so inserted text is not matched again: "aaa" with
    // "aa" replaced by "b" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so multi-byte characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts to at most n bytes without splitting a character, by finding the lead byte of the last one.
// For "aé" (61 C3 A9) and n = 2, the byte at back = 1 is C3 with length 2, so the cut moves to 1
// and leaves "a".
std::string_view CutBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 1;
    return s.substr(0, back < len ? n - back : n);
  }
  // Reached when the bytes looked at were all continuation bytes: three of them complete a
  // four-byte character or belong to invalid text, so the cut stays at n.
  return s.substr(0, n);
}

}  // namespace orv
