/*
 * Picks the transport: a non-empty url gives HTTP, otherwise stdio, and both come back as the
 * shared base type.
 */
#include "mcp/connection.h"

#include "mcp/http_connection.h"
#include "mcp/stdio_connection.h"

namespace orv::mcp {

Result<std::shared_ptr<Connection>> Connect(const ServerConfig& cfg) {
  if (!cfg.url.empty()) return std::shared_ptr<Connection>(ORV_TRY(HttpConnection::Start(cfg)));
  return std::shared_ptr<Connection>(ORV_TRY(StdioConnection::Start(cfg)));
}

}  // namespace orv::mcp
