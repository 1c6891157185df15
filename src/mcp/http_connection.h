// One MCP server reached by Streamable HTTP: every message is a POST to the
// endpoint; the answer to a request comes as one JSON body or in an event
// stream (with the server's own messages before it). The session id the
// server gives at initialize goes with every later message; a 404 for it
// means the session expired, so the next use connects again.
//
// Threads: callers send at once, each on its own transfer; `mu_` guards the
// session state and is never held during a transfer.
#pragma once

#include <atomic>
#include <memory>
#include "base/mutex.h"
#include <string>
#include <utility>
#include <vector>

#include "mcp/connection.h"
#include "mcp/jsonrpc.h"

namespace orv::mcp {

class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  // Checks the configuration; nothing is sent yet.
  static Result<std::shared_ptr<HttpConnection>> Start(const ServerConfig& cfg);

  std::expected<Json, RequestError> Request(std::string_view method, const Json& params,
                                            const Context& ctx,
                                            std::chrono::milliseconds timeout) override;
  void Notify(std::string_view method, const Json& params) override;
  bool Alive() const override;
  std::string ExitReason() const override;
  int pid() const override { return 0; }
  bool TakeToolsChanged() override;
  // Ends the session on the server (DELETE), when it gave one.
  void Close() override;

 private:
  HttpConnection() = default;
  struct Outcome;
  // One POST of `body`; `id` is the request's id (0 for a notification).
  Outcome post(const std::string& body, int64_t id, const Context& ctx,
               std::chrono::milliseconds timeout);
  std::vector<std::string> headerLines() const;
  void handleServerMessage(const Message& m);
  void markDead(std::string reason);

  std::string name_;                                      // constant after Start
  std::string url_;                                       // constant after Start
  std::vector<std::pair<std::string, std::string>> headers_;  // constant, variables expanded

  // Guards everything below.
  mutable Mutex mu_;
  std::string sessionId_ GUARDED_BY(mu_);
  std::string protocolVersion_ GUARDED_BY(mu_);
  bool dead_ GUARDED_BY(mu_) = false;
  std::string exitReason_ GUARDED_BY(mu_);
  bool toolsChanged_ GUARDED_BY(mu_) = false;
  int64_t nextId_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
};

// "${NAME}" in `value` replaced by the environment variable NAME (empty when
// unset); other text unchanged.
std::string ExpandEnv(std::string_view value);

}  // namespace orv::mcp
