/*
 * Checks the rule that decides, from method, path, query, Authorization header and Cookie header
 * alone, whether a request is allowed, refused or redirected. The main table runs one rule with a
 * fixed token and cookie name over many requests. Further tests cover the cookie that a redirect
 * sets, a rule built without a token, and the small string helpers. No server or socket is
 * involved.
 */
#include "api/http/access.h"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

constexpr const char* kToken = "s3cr3t-Token_1";
// The cookie name ends in a port number, and the rule accepts only the exact name it was built
// with: the same token under the name ending in 9090 is refused.
constexpr const char* kCookie = "orvanta_token_8080=s3cr3t-Token_1";

// Which requests pass, which are refused and which pages are sent on.
TEST(AccessRuleTest, Table) {
  AccessRule rule(kToken, "orvanta_token_8080");
  using K = AccessDecision::Kind;
  // A row without a location expects an empty one, so allowed and refused requests are also
  // checked for not carrying a redirect target.
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* authorization;
    const char* cookie;
    K kind;
    const char* location = "";
  } cases[] = {
      // The interface needs the token, from the header or the cookie.
      {"GET", "/api/rooms", "", "", "", K::kRefuse},
      {"POST", "/api/rooms", "", "", "", K::kRefuse},
      {"GET", "/api", "", "", "", K::kRefuse},
      {"GET", "/api/", "", "", "", K::kRefuse},
      {"GET", "/api/nothing/here", "", "", "", K::kRefuse},
      {"GET", "/ws/room", "", "", "", K::kRefuse},
      {"GET", "/%61pi/rooms", "", "", "", K::kRefuse},
      {"GET", "/api%2Frooms", "", "", "", K::kRefuse},
      {"GET", "/api/rooms", "token=s3cr3t-Token_1", "", "", K::kRefuse},
      {"GET", "/api/rooms", "", "Bearer s3cr3t-Token_1", "", K::kAllow},
      {"GET", "/api/rooms", "", "bearer  s3cr3t-Token_1 ", "", K::kAllow},
      {"DELETE", "/api/rooms/x", "", "Bearer s3cr3t-Token_1", "", K::kAllow},
      {"GET", "/ws/room", "since=3", "", kCookie, K::kAllow},
      {"GET", "/api/rooms", "", "", "a=b; orvanta_token_8080=s3cr3t-Token_1; c=d", K::kAllow},
      {"GET", "/api/rooms", "", "Bearer s3cr3t-Token_", "", K::kRefuse},
      {"GET", "/api/rooms", "", "Bearer s3cr3t-Token_12", "", K::kRefuse},
      {"GET", "/api/rooms", "", "Basic s3cr3t-Token_1", "", K::kRefuse},
      {"GET", "/api/rooms", "", "s3cr3t-Token_1", "", K::kRefuse},
      {"GET", "/api/rooms", "", "Bearer ", "", K::kRefuse},
      {"GET", "/api/rooms", "", "", "orvanta_token_9090=s3cr3t-Token_1", K::kRefuse},
      {"GET", "/api/rooms", "", "", "orvanta_token_8080=", K::kRefuse},
      {"GET", "/api/rooms", "", "Bearer wrong", kCookie, K::kRefuse},
      // Static files stay open.
      {"GET", "/", "", "", "", K::kAllow},
      {"GET", "/assets/index.js", "", "", "", K::kAllow},
      {"GET", "/apix", "", "", "", K::kAllow},
      {"GET", "/wsx/a", "", "", "", K::kAllow},
      {"GET", "/index.html", "v=2", "", "", K::kAllow},
      // A page opened with the token is sent on without it.
      {"GET", "/", "token=s3cr3t-Token_1", "", "", K::kRedirect, "/"},
      {"HEAD", "/", "token=s3cr3t-Token_1", "", "", K::kRedirect, "/"},
      {"GET", "/index.html", "a=1&token=s3cr3t-Token_1&b=2", "", "", K::kRedirect,
       "/index.html?a=1&b=2"},
      {"GET", "//evil.example/", "token=s3cr3t-Token_1", "", "", K::kRedirect, "/"},
      {"GET", "/\\evil.example/", "token=s3cr3t-Token_1", "", "", K::kRedirect, "/"},
      {"GET", "/", "token=wrong", "", "", K::kRedirect, "/"},
      {"GET", "/", "token=", "", "", K::kRedirect, "/"},
      {"POST", "/", "token=s3cr3t-Token_1", "", "", K::kAllow},
  };
  // A few rows fix the order of precedence. A wrong bearer token is refused even beside the right
  // cookie, so the cookie is no fallback for a bad header. A path starting with "//" or "/\" is
  // redirected to plain "/", since a browser would read such a Location as the name of another
  // host. Only the token leaves the query: "a=1&token=...&b=2" becomes "a=1&b=2".
  for (const auto& c : cases) {
    AccessDecision d = rule.Decide({c.method, c.path, c.query, c.authorization, c.cookie});
    std::string what = std::string(c.method) + " " + c.path + "?" + c.query + " [" +
                       c.authorization + "] [" + c.cookie + "]";
    EXPECT_EQ(d.kind, c.kind) << what;
    EXPECT_EQ(d.location, c.location) << what;
    // Redirects are left out because right and wrong tokens both redirect, and only the wrong ones
    // count as failed; the next test checks that difference.
    if (c.kind != K::kRedirect) {
      EXPECT_EQ(d.failed, c.kind == K::kRefuse) << what;
    }
  }
}

// The right token sets the cookie, HttpOnly and SameSite=Strict, for the
// whole site; a wrong one sets nothing.
TEST(AccessRuleTest, CookieOnlyForTheRightToken) {
  AccessRule rule(kToken, "orvanta_token_8080");
  AccessDecision right = rule.Decide({"GET", "/", "token=s3cr3t-Token_1", "", ""});
  // The whole string is compared, so the order of the attributes matters here. Max-Age is 30 days:
  // 30 * 86400 = 2592000 seconds.
  EXPECT_EQ(
      right.set_cookie,
      "orvanta_token_8080=s3cr3t-Token_1; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(right.failed);
  AccessDecision wrong = rule.Decide({"GET", "/", "token=s3cr3t-Token_2", "", ""});
  EXPECT_EQ(wrong.set_cookie, "");
  EXPECT_TRUE(wrong.failed);
}

// A default-built rule has no token, so it does not redirect a page that carries one in its query
// either.
TEST(AccessRuleTest, OffAllowsEverything) {
  AccessRule off;
  EXPECT_FALSE(off.on());
  EXPECT_EQ(off.Decide({"POST", "/api/rooms", "", "", ""}).kind, AccessDecision::kAllow);
  EXPECT_EQ(off.Decide({"GET", "/", "token=x", "", ""}).kind, AccessDecision::kAllow);
}

TEST(AccessRuleTest, Pieces) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "ab"));
  // The explicit length keeps the NUL in the view; a comparison that stopped at the NUL would call
  // the two equal.
  EXPECT_FALSE(SameSecret("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(SameSecret("abc", ""));
  EXPECT_EQ(CookieValue(" x=1 ;y=\"2\"; z", "y"), "2");
  EXPECT_EQ(CookieValue("xy=1", "y"), "");
  // Names are compared after decoding: %65 is "e", so "tok%65n" is dropped as well. The empty
  // piece between the two "&" goes too, which leaves "a=b&c".
  EXPECT_EQ(QueryWithout("token=1&a=b&tok%65n=2&&c", "token"), "a=b&c");
  EXPECT_TRUE(IsValidToken("aZ09-._~"));
  for (const char* bad : {"", "a b", "a;b", "a+b", "a%b", "é", "a\"b"})
    EXPECT_FALSE(IsValidToken(bad)) << bad;
  EXPECT_FALSE(IsValidToken(std::string(257, 'a')));
}

}  // namespace
}  // namespace orv::http
