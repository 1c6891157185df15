// The access token: who may use the interface. Every request under a
// protected first path segment ("/api", "/ws") must carry the server's
// token, as "Authorization: Bearer <token>" or in the server's cookie; the
// static files stay open. A page opened with "?token=<token>" gets the
// cookie (HttpOnly, SameSite=Strict) and is sent on to the same address
// without the token, so that it leaves the address bar and the history.
// Pure: no sockets, no clock, no locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::http {

// The parts of a request that the rule reads. `path` and `query` are raw
// (still percent-encoded); `cookie` is the Cookie header ("" when absent).
struct AccessRequest {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  std::string_view authorization;
  std::string_view cookie;
};

struct AccessDecision {
  enum Kind {
    kAllow,     // serve the request
    kRefuse,    // answer 401 {"error":"unauthorized"}
    kRedirect,  // a page opened with ?token=: answer 302 to `location`
  };
  Kind kind = kAllow;
  // kRedirect: the same address without the token, and the cookie to set
  // ("" when the token given was wrong: the page then asks for it).
  std::string location;
  std::string set_cookie;
  // kRefuse, and kRedirect with a wrong token: a failure worth logging.
  bool failed = false;
};

// True when both texts are equal; the time taken depends only on the size
// of `expected`, never on where the texts differ.
bool SameSecret(std::string_view expected, std::string_view given);

// The token of an "Authorization: Bearer <token>" value ("" for any other
// value).
std::string_view BearerToken(std::string_view authorization);

// The value of the cookie `name` in a Cookie header value ("" when absent).
std::string_view CookieValue(std::string_view cookieHeader, std::string_view name);

// The query without its `name` parameters (raw, in order).
std::string QueryWithout(std::string_view query, std::string_view name);

// A token that can be written into a URL, a header and a cookie as it is:
// 1 to 256 letters, digits, '-', '.', '_' or '~'.
bool IsValidToken(std::string_view token);

class AccessRule {
 public:
  // No token: every request is allowed (the check is off).
  AccessRule() = default;
  // `cookieName`: the name of the cookie that carries the token.
  // `protectedSegments`: the first path segments (percent-decoded, as the
  // router reads them) that need the token.
  AccessRule(std::string token, std::string cookieName,
             std::vector<std::string> protectedSegments = {"api", "ws"});

  bool on() const { return !token_.empty(); }
  const std::string& cookie_name() const { return cookieName_; }
  AccessDecision Decide(const AccessRequest& request) const;

 private:
  bool Protected(std::string_view path) const;
  bool Carries(const AccessRequest& request) const;

  std::string token_;
  std::string cookieName_;
  std::vector<std::string> protectedSegments_;
};

}  // namespace orv::http
