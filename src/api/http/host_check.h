// The Host check against DNS rebinding: while the server listens on the
// loopback interface only, a page of another site that rebinds its own name
// to 127.0.0.1 reaches the server with Origin and Host that agree. Such a
// request still carries that site's name as Host, so only loopback names
// and addresses (and names the operator allows) are answered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::http {

// The host part of a Host header value, in lower case, without the port,
// the brackets of an IPv6 literal and one trailing dot ("[::1]:8080" →
// "::1", "LocalHost.:80" → "localhost"). Empty for an empty or malformed
// value.
std::string HostName(std::string_view hostHeader);

// "localhost", a name under ".localhost", an address in 127.0.0.0/8, "::1"
// or "::ffff:127.x.y.z".
bool IsLoopbackName(std::string_view hostName);

class HostCheck {
 public:
  // `allowed`: further host names (compared without port and letter case);
  // "*" allows every host and so turns the check off.
  explicit HostCheck(std::vector<std::string> allowed = {});
  // True when a request with this Host header value may be served.
  bool Allows(std::string_view hostHeader) const;
  bool AllowsAll() const { return allowAll_; }

 private:
  std::vector<std::string> allowed_;
  bool allowAll_ = false;
};

}  // namespace orv::http
