/*
 * Registers one table of routes and checks which of them Router::Find picks for a method and path,
 * then tests the request and response helpers. Each handler answers with its own route name, so
 * calling the handler that was found shows which route won. Find also returns the decoded
 * parameters or, when nothing fits, whether the path exists under another method.
 */
#include "api/http/router.h"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

// The lambda holds its own copy of the name, so the handler stays valid after this call returns.
Handler Named(std::string name) {
  return [name](const Request&) {
    Response r;
    r.body = name;
    return r;
  };
}

// A new fixture is built for each test, so a route replaced in one test does not affect the
// others.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Routes added through api land in router with "/api" in front, and remain there after this
    // local object is gone.
    auto api = router.Prefix("/api");
    // "/a/:x/c" is registered before "/a/b/d", yet the static "b" is tried first, so precedence
    // does not depend on the order of registration.
    api.Handle("GET", "/rooms", Named("listRooms"))
        .Handle("POST", "/rooms", Named("createRoom"))
        .Handle("PUT", "/rooms/:id/team", Named("setTeam"))
        .Handle("GET", "/rooms/special", Named("special"))
        .Handle("GET", "/rooms/:id", Named("getRoom"))
        .Handle("GET", "/teams/:name/agents/:agent/files/*file", Named("teamFile"))
        .Handle("GET", "/a/:x/c", Named("paramC"))
        .Handle("GET", "/a/b/d", Named("staticD"));
    // Sub extends the prefix, so this route is "/api/v1/x".
    api.Sub("/v1").Handle("GET", "/x", Named("nested"));
    // An empty pattern stands for the prefix itself, "/api" without a final slash.
    api.Handle("GET", "", Named("apiRoot"));
    router.Handle("GET", "/", Named("root"));
    router.Handle("GET", "/files/*path", Named("files"));
    router.NotFoundPrefix("/api");
  }
  Router router;
};

struct Case {
  const char* method;
  const char* path;
  const char* handler;  // "" = no match
  std::map<std::string, std::string> params;
  // True if the path matches a route but only for other methods, which lets a server tell a wrong
  // method from an unknown path.
  bool mismatch = false;
};

// A "*" parameter takes the rest of the path, slashes included, and may be empty; the slash before
// it is still required, so ".../files/" matches and ".../files" does not. For "/api/a/b/c" the
// search enters the static "b", finds no "c" below it, goes back and matches ":x" with "b".
TEST_F(RouterTest, Matching) {
  const Case cases[] = {
      {"GET", "/api/rooms", "listRooms", {}},
      {"POST", "/api/rooms", "createRoom", {}},
      {"DELETE", "/api/rooms", "", {}, true},
      // Trailing slashes are significant.
      {"GET", "/api/rooms/", "", {}},
      // Static segments win over parameters, also when written with escapes.
      {"GET", "/api/rooms/special", "special", {}},
      {"GET", "/api/rooms/sp%65cial", "special", {}},
      {"GET", "/api/rooms/abc", "getRoom", {{"id", "abc"}}},
      // Decoding happens per segment after splitting.
      {"GET", "/api/rooms/a%2Fb", "getRoom", {{"id", "a/b"}}},
      {"GET", "/api/rooms/%E4%BD%A0%E5%A5%BD", "getRoom", {{"id", "你好"}}},
      {"GET", "/api/rooms/100%25", "getRoom", {{"id", "100%"}}},
      {"GET", "/api/rooms/a+b", "getRoom", {{"id", "a+b"}}},
      // Invalid escapes stay literal.
      {"GET", "/api/rooms/bad%zz", "getRoom", {{"id", "bad%zz"}}},
      {"GET", "/api/rooms/x%4", "getRoom", {{"id", "x%4"}}},
      {"GET", "/api/rooms/x%", "getRoom", {{"id", "x%"}}},
      {"PUT", "/api/rooms/r1/team", "setTeam", {{"id", "r1"}}},
      {"GET", "/api/rooms/r1/team", "", {}, true},
      // A parameter needs a non-empty segment.
      {"PUT", "/api/rooms//team", "", {}},
      {"GET",
       "/api/teams/t/agents/a/files/dir/sub/f.md",
       "teamFile",
       {{"name", "t"}, {"agent", "a"}, {"file", "dir/sub/f.md"}}},
      {"GET",
       "/api/teams/t/agents/a/files/a%2Fb/c%20d",
       "teamFile",
       {{"name", "t"}, {"agent", "a"}, {"file", "a/b/c d"}}},
      {"GET",
       "/api/teams/t/agents/a/files/",
       "teamFile",
       {{"name", "t"}, {"agent", "a"}, {"file", ""}}},
      {"GET", "/api/teams/t/agents/a/files", "", {}},
      {"PUT", "/api/teams/t/agents/a/files/x", "", {}, true},
      // A dead end on the static branch falls back to the parameter.
      {"GET", "/api/a/b/c", "paramC", {{"x", "b"}}},
      {"GET", "/api/a/b/d", "staticD", {}},
      {"GET", "/api/a/z/d", "", {}},
      {"GET", "/api/v1/x", "nested", {}},
      {"GET", "/api", "apiRoot", {}},
      {"GET", "/", "root", {}},
      {"GET", "", "root", {}},
      {"GET", "/files/", "files", {{"path", ""}}},
      {"GET", "/files/a/b/", "files", {{"path", "a/b/"}}},
      {"GET", "/nothing", "", {}},
      {"get", "/api/rooms", "", {}, true},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Router::Match m = router.Find(c.method, c.path);
    // Rows without a handler end here, as there is no handler to call.
    if (std::string(c.handler).empty()) {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.method_mismatch, c.mismatch);
      continue;
    }
    ASSERT_NE(m.handler, nullptr);
    // The handlers ignore their request, so an empty one will do.
    EXPECT_EQ((*m.handler)(Request{}).body, c.handler);
    EXPECT_EQ(m.params, c.params);
    EXPECT_FALSE(m.method_mismatch);
  }
}

// The prefix is compared by whole segments: "/api" and "/api/" are under it, "/apix" is not.
TEST_F(RouterTest, NotFoundPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"/api", true},   {"/api/", true}, {"/api/x/y", true},
      {"/apix", false}, {"/", false},    {"/web/api", false},
  };
  for (const auto& [path, under] : cases)
    EXPECT_EQ(router.UnderNotFoundPrefix(path), under) << path;
}

// Registering the same method and path again is no error; the later handler wins.
TEST_F(RouterTest, ReRegistrationReplaces) {
  router.Handle("GET", "/api/rooms", Named("replaced"));
  auto m = router.Find("GET", "/api/rooms");
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ((*m.handler)(Request{}).body, "replaced");
}

TEST(RequestTest, HeaderParamQuery) {
  Request r;
  // Lookup ignores case, so the last two entries share one name, and the first of them wins: "X-A"
  // gives "1".
  r.headers = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}};
  r.params = {{"id", "r1"}};
  // Keys are decoded as well as values, so "%6Bey" is found as "key", and "+" becomes a space. The
  // first "q" wins over the second. "flag" has no "=" and reads as "", the same as a missing key.
  r.query = "q=a+b%20c&flag&x=1&q=second&e=&%6Bey=v%zz";
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.Header("X-A"), "1");
  EXPECT_EQ(r.Header("missing"), "");
  EXPECT_EQ(r.Param("id"), "r1");
  EXPECT_EQ(r.Param("nope"), "");
  EXPECT_EQ(r.Query("q"), "a b c");
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("x"), "1");
  EXPECT_EQ(r.Query("e"), "");
  EXPECT_EQ(r.Query("key"), "v%zz");
  EXPECT_EQ(r.Query("missing"), "");
}

// "+" turns into a space only when the second argument is true, as in queries; in paths it stays a
// plus. Hex digits may be of either case, and a "%" without two digits is kept.
TEST(RequestTest, PercentDecode) {
  EXPECT_EQ(PercentDecode("a%20b+c"), "a b+c");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("%41%4a%4A%"), "AJJ%");
  // The decoded text begins with a NUL, so the expected string needs its length of 2; without it,
  // it would be empty.
  EXPECT_EQ(PercentDecode(std::string_view("%00x", 4)), std::string("\0x", 2));
}

// The body ends with a line feed, just as JsonBody writes it.
TEST(RequestTest, MessageResponse) {
  Response r = MessageResponse(404, "Not Found");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "application/json; charset=UTF-8");
  EXPECT_EQ(r.body, "{\"message\":\"Not Found\"}\n");
}

}  // namespace
}  // namespace orv::http
