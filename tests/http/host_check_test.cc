#include "api/http/host_check.h"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

// Loopback names and addresses pass, with any port; names of other sites
// (a rebinding page's own name) do not, unless the operator allows them.
TEST(HostCheckTest, Table) {
  HostCheck check({"box.lan", "Other.Example:8080"});
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost.:1", true},
      {"127.0.0.1:8080", true},
      {"127.1.2.3", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"a.localhost:3000", true},
      {"box.lan:9", true},
      {"other.example", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil", false},
      {"127.0.0.1.nip.io", false},
      {"10.0.0.1:8080", false},
      {"[::2]", false},
      {"::1", false},
      {"localhost:80x", false},
      {"[::1", false},
      {"", false},
      {"user@localhost", false},
      {"box.lan.evil", false},
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check.Allows(c.host), c.allowed) << c.host;
  EXPECT_TRUE(HostCheck({"*"}).Allows("anything.example"));
  EXPECT_EQ(HostName(" Example.COM.:443 "), "example.com");
}

}  // namespace
}  // namespace orv::http
