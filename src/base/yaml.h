// Decoding YAML mappings into records by key: unknown keys are ignored, an
// absent key or a null value leaves the field empty, and a value of the
// wrong type fails with the reader's message. yaml-cpp's exceptions stop here.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/frontmatter.h"

namespace orv {

// Parses a YAML document that must be a mapping (or empty, which reads as an
// empty mapping). A text longer than kMaxDefinitionBytes is refused, and so
// is one whose aliases expand it past a small multiple of its size
// (YamlExpansionLimit), since readers copy every alias's value anew.
// Large documents parsed at once share a memory budget (about 100 bytes
// per byte of text, 512 MiB in all): a parse past it waits for others to end.
Result<YAML::Node> ParseYamlMapping(std::string_view text);

// The most a YAML text of `size` bytes may expand to: its values read with
// every alias replaced by what it stands for.
size_t YamlExpansionLimit(size_t size);

// Field readers; each leaves `out` unchanged when the key is absent or null.
Status YamlString(const YAML::Node& map, const char* key, std::string& out);
Status YamlBool(const YAML::Node& map, const char* key, bool& out);
// A whole number (decimal, optional sign) that fits 64 bits.
Status YamlInt64(const YAML::Node& map, const char* key, int64_t& out);
Status YamlStringList(const YAML::Node& map, const char* key, std::vector<std::string>& out);
// The nested mapping under `key` (an undefined node when absent or null).
Result<YAML::Node> YamlMapping(const YAML::Node& map, const char* key);

// A string as a YAML scalar for a hand-written block line ("key: " + it,
// "  - " + it): plain where YAML reads it back as the same string, in double
// quotes otherwise ("#fff", "a: b", " x", "null", "true", "12", "'q'"…).
// The empty string stays empty. Either form loads back equal.
std::string YamlScalar(std::string_view value);

// True when "k: " + value, written plain, reads back as this very text
// (numbers and booleans included: only the text counts; "null" and "~" read
// as no text).
bool YamlPlainKeepsText(std::string_view value);
// The value as a double-quoted YAML scalar on one line ("\n" for a line
// feed, "\"" for a quote, …).
std::string YamlDoubleQuoted(std::string_view value);

}  // namespace orv
