/*
 * Looks up values in a request record, decodes percent escapes, closes a file body's descriptor
 * and builds JSON message answers. Query decodes the raw query on each call, while Header and
 * Param return what is stored. All three give an empty string for a missing name, so callers
 * cannot tell it from an empty value.
 */
#include "api/http/request.h"

#include <unistd.h>

#include "base/json.h"
#include "base/text.h"

namespace orv::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // The bound admits an escape that ends the string: in "%41" 0 + 2 < 3 holds, while "%4" is
    // copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips both digits, so output is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ToLowerAscii(k) == ToLowerAscii(name)) return v;
  return "";
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    // Splitting precedes decoding, so an escaped "%26" stays inside its value.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "b=c".
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return "";
}

Response MessageResponse(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = JsonBody(Json{{"message", std::string(message)}});
  return r;
}

}  // namespace orv::http
