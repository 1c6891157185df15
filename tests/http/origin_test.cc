/*
 * Checks which pairs of Origin and Host values OriginAllowed accepts: no Origin at all, or one
 * whose host and port equal Host, ignoring letter case.
 */
#include <gtest/gtest.h>

#include "api/http/server.h"

namespace orv::http {
namespace {

TEST(OriginTest, Table) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"", "localhost:8080", true},  // no Origin: a non-browser client
      {"http://localhost:8080", "localhost:8080", true},
      {"https://localhost:8080/", "localhost:8080", true},
      {"http://LOCALHOST:8080", "localhost:8080", true},
      {"http://localhost:8080", "LocalHost:8080", true},
      {"http://user@localhost:8080", "localhost:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://localhost:8081", "localhost:8080", false},  // other port
      {"http://localhost", "localhost:8080", false},       // no port vs port
      {"http://evil.example", "localhost:8080", false},
      {"http://localhost:8080.evil.example", "localhost:8080", false},
      {"null", "localhost:8080", false},
      {"localhost:8080", "localhost:8080", false},  // no scheme
      {"://localhost:8080", "localhost:8080", false},
      {"http://", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace orv::http
