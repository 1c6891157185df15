// The JSON rules of the whole server, in one place:
//  - dictionaries are `Json` (std::map: keys in ascending byte order),
//    records are `OrderedJson` (fields in the order they were set);
//  - invalid UTF-8 is replaced, never thrown on;
//  - "<", ">" and "&" are written as \u003c, \u003e and \u0026;
//  - response bodies end with a line feed.
// Handlers build values and call these functions; nobody formats JSON by hand.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text by the rules above, without a trailing line feed.
std::string DumpJson(const Json& value);
std::string DumpJson(const OrderedJson& value);

// As DumpJson, followed by a line feed: the body of an HTTP response.
std::string JsonBody(const Json& value);
std::string JsonBody(const OrderedJson& value);

// Arrays and objects nested deeper than this are refused by the parsers, so
// no value that reaches the server is deeper (copying, comparing and
// dumping a value recurse on its depth).
inline constexpr size_t kMaxJsonDepth = 64;

// Parses JSON text; the error carries the parser's message. Text nested
// deeper than kMaxJsonDepth, or holding a NUL byte, fails before it is
// parsed.
Result<Json> ParseJson(std::string_view text);
// ParseOrderedJson takes time linear in the text; an object with more than
// `max_object_keys` distinct keys fails ("json: an object has more than N
// keys").
Result<OrderedJson> ParseOrderedJson(std::string_view text, size_t max_object_keys = SIZE_MAX);

// The deepest nesting of arrays and objects in JSON text, found in one pass
// without parsing (brackets inside strings do not count). Stops counting
// once `limit` is exceeded and returns limit + 1.
size_t JsonNestingDepth(std::string_view text, size_t limit = kMaxJsonDepth);

// Writes "<", ">" and "&" in dumped JSON text as \u003c, \u003e, \u0026.
// Safe on whole documents: those characters only occur inside strings.
void EscapeHtmlInJson(std::string& text);

// Appends `s` as a JSON string literal, by exactly the rules of DumpJson
// (invalid UTF-8 replaced, "<", ">", "&" escaped). For hot paths that write
// JSON without building a value first.
void AppendJsonString(std::string& out, std::string_view s);

// A JSON array that is written as [] ("created empty") and one written as
// null ("built by appending and stayed empty").
inline Json EmptyArray() { return Json::array(); }
inline OrderedJson EmptyOrderedArray() { return OrderedJson::array(); }

}  // namespace orv
