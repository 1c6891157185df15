// Text conventions: UTF-8 code-point counting and cutting, Unicode-aware
// trimming, and a few string helpers that the standard library lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Number of Unicode code points; each invalid byte counts as one.
size_t CountChars(std::string_view s);
// The first `n` code points of `s` (all of it when shorter).
std::string_view TruncateChars(std::string_view s, size_t n);

// The first `n` bytes of `s`, shortened so that no UTF-8 sequence is split
// at the end (bytes that are invalid anyway are left alone).
std::string_view CutBytes(std::string_view s, size_t n);

// Removes leading and trailing white space, Unicode white space included.
std::string_view Trim(std::string_view s);
// Removes white space at the right end only.
std::string_view TrimRight(std::string_view s);

// Splits at every occurrence of `sep` (which must not be empty).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Splits at the first `n - 1` occurrences of `sep`: at most `n` pieces.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, size_t n);
// Splits at runs of white space (Unicode white space included); leading and
// trailing white space gives no empty pieces.
std::vector<std::string_view> Fields(std::string_view s);

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// ASCII lower case; other bytes unchanged.
std::string ToLowerAscii(std::string_view s);

}  // namespace orv
