/*
 * Decides from a request's raw parts whether to serve it, refuse it or redirect it, and parses the
 * header, cookie and query values this needs. Decide sorts requests by path: under a protected
 * segment only the Authorization header or the cookie counts, elsewhere only a token in the query
 * matters. The parsing helpers that return views point into their input, so the request's text
 * must outlive them. An AccessRule does not change while deciding.
 */
#include "api/http/access.h"

#include "api/http/request.h"

namespace orv::http {
namespace {

// How long the browser keeps the cookie: a month of visits without the
// token in the address.
constexpr std::string_view kCookieAge = "2592000";

constexpr std::string_view kQueryName = "token";

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the query holds a `name` parameter, and its decoded value.
bool QueryParam(std::string_view query, std::string_view name, std::string& value) {
  // The first parameter of that name sets the value and later ones are ignored: token=a&token=b
  // gives "a". A bare "token" counts as found, with an empty value.
  bool found = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.empty() || PercentDecode(pair.substr(0, eq), true) != name) continue;
    if (!found)
      value =
          eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    found = true;
  }
  return found;
}

// A path of this server to send the browser on to: a path that a browser
// could read as another site's address ("//evil.example", "/\evil") becomes
// "/".
std::string LocalPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\\') != std::string_view::npos ||
      (path.size() > 1 && path[1] == '/'))
    return "/";
  // Blanks and control characters, line breaks among them, must not reach the Location header. The
  // cast lets bytes from 0x80 up pass where char is signed.
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "/";
  return std::string(path);
}

}  // namespace

bool SameSecret(std::string_view expected, std::string_view given) {
  // A differing length is noted here, since the loop covers only `expected`: "abc" against "abcd"
  // matches in all three bytes but still fails. The loop has no early exit, which would make the
  // time depend on the first difference.
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ g);
  }
  return diff == 0;
}

// The scheme is matched in any case and blanks around the token are dropped: "bearer  abc " gives
// "abc".
std::string_view BearerToken(std::string_view authorization) {
  authorization = TrimBlanks(authorization);
  size_t space = authorization.find(' ');
  if (space == std::string_view::npos || !IEquals(authorization.substr(0, space), "Bearer"))
    return {};
  return TrimBlanks(authorization.substr(space + 1));
}

// The first cookie of that name wins, and names are compared with case. One pair of surrounding
// double quotes is removed from the value.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = TrimBlanks(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || TrimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Names are compared decoded, so token is also found when written %74oken, while the kept pairs
// are copied undecoded. Empty pairs vanish: a=1&&token=x&b=2 becomes a=1&b=2.
std::string QueryWithout(std::string_view query, std::string_view name) {
  std::string out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (PercentDecode(pair.substr(0, pair.find('=')), true) == name) continue;
    if (!out.empty()) out.push_back('&');
    out.append(pair);
  }
  return out;
}

// Decide writes the token into the cookie unescaped, which these characters allow.
bool IsValidToken(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  for (char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

AccessRule::AccessRule(std::string token, std::string cookieName,
                       std::vector<std::string> protectedSegments)
    : token_(std::move(token)),
      cookieName_(std::move(cookieName)),
      protectedSegments_(std::move(protectedSegments)) {}

// The first segment as the router reads it: after one leading slash, up to
// the next, percent-decoded.
bool AccessRule::Protected(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string first = PercentDecode(path.substr(0, path.find('/')));
  for (const auto& seg : protectedSegments_) {
    if (first == seg) return true;
    // An encoded slash can leave a '/' inside the decoded segment: /api%2Frooms gives "api/rooms",
    // which counts as "api". A longer name such as "apix" stays open.
    if (first.size() > seg.size() && first.starts_with(seg) && first[seg.size()] == '/')
      return true;
  }
  return false;
}

// A non-empty bearer token decides alone; when it is wrong, a valid cookie does not help.
bool AccessRule::Carries(const AccessRequest& r) const {
  if (std::string_view bearer = BearerToken(r.authorization); !bearer.empty())
    return SameSecret(token_, bearer);
  std::string_view cookie = CookieValue(r.cookie, cookieName_);
  return !cookie.empty() && SameSecret(token_, cookie);
}

AccessDecision AccessRule::Decide(const AccessRequest& r) const {
  AccessDecision d;
  if (!on()) return d;
  // Checked before the query, so a token in the address neither opens a protected path nor causes
  // a redirect there.
  if (Protected(r.path)) {
    if (!Carries(r)) {
      d.kind = AccessDecision::kRefuse;
      d.failed = true;
    }
    return d;
  }
  std::string given;
  // A wrong or empty token redirects as well, so it too leaves the address, but sets no cookie and
  // counts as failed. For example, /room?token=abc&x=1 goes on to /room?x=1.
  if ((r.method == "GET" || r.method == "HEAD") && QueryParam(r.query, kQueryName, given)) {
    d.kind = AccessDecision::kRedirect;
    d.location = LocalPath(r.path);
    if (std::string rest = QueryWithout(r.query, kQueryName); !rest.empty())
      d.location += "?" + rest;
    if (!given.empty() && SameSecret(token_, given)) {
      d.set_cookie = cookieName_ + "=" + token_ + "; Path=/; Max-Age=" + std::string(kCookieAge) +
                     "; HttpOnly; SameSite=Strict";
    } else {
      d.failed = true;
    }
  }
  return d;
}

}  // namespace orv::http
