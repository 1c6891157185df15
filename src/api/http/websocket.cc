/*
 * Numbers connections from a process-wide atomic counter and compares a request's Origin with its
 * Host.
 */
#include "api/http/websocket.h"

#include <atomic>

#include "api/http/server.h"
#include "base/text.h"

namespace orv::http {
namespace {

std::atomic<uint64_t> next_connection_id{1};

}  // namespace

WebSocketConnection::WebSocketConnection() : id_(next_connection_id.fetch_add(1)) {}
WebSocketConnection::~WebSocketConnection() = default;

bool OriginAllowed(std::string_view origin, std::string_view host) {
  // Clients other than browsers usually send no Origin, so its absence is accepted.
  if (origin.empty()) return true;
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  return ToLowerAscii(authority) == ToLowerAscii(host);
}

}  // namespace orv::http
