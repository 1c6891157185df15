// One MCP server reached by Streamable HTTP: every message is a POST to the
// endpoint; the answer to a request comes as one JSON body or in an event
// stream (with the server's own messages before it). An event stream that
// ends before the answer but numbered its events is resumed by GET with
// Last-Event-ID after the delay the server asked for.
//
// The session id the server gives at initialize goes with every later
// message. When the server no longer knows it (a 404, or a 400 that says the
// session is unknown or missing: a restarted server), the connection sends
// the first initialize again for a new session and repeats the request once;
// a second loss ends the connection.
//
// After initialization a thread holds the server's own event stream open (a
// GET), when the server offers one, and resumes it with Last-Event-ID when it
// breaks. Close ends that thread and then the session (DELETE).
//
// Threads: callers send at once, each on its own transfer; `mu_` guards the
// session state and is never held during a transfer. One session renewal
// runs at a time (`renewing_`); other callers that lost the same session wait
// for it on `cv_` and then repeat their request with the new session.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log_limit.h"
#include "base/mutex.h"
#include "mcp/connection.h"
#include "mcp/jsonrpc.h"

namespace orv::mcp {

class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  // Checks the configuration; nothing is sent yet.
  static Result<std::shared_ptr<HttpConnection>> Start(const ServerConfig& cfg);
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  std::expected<Json, RequestError> Request(std::string_view method, const Json& params,
                                            const Context& ctx,
                                            std::chrono::milliseconds timeout) override;
  // Sends a notification; "notifications/initialized" also opens the
  // server's event stream.
  void Notify(std::string_view method, const Json& params) override;
  bool Alive() const override;
  std::string ExitReason() const override;
  int pid() const override { return 0; }
  bool TakeToolsChanged() override;
  // Ends the event stream, then the session on the server (DELETE) when it
  // gave one. Safe to call twice.
  void Close() override;

  using Clock = std::chrono::steady_clock;
  struct Outcome;
  // The socket of the event stream's transfer, so that Close can end a wait
  // for the server at once (curl itself looks at stopping_ once a second).
  struct StreamSocket {
    Mutex mu;
    int fd GUARDED_BY(mu) = -1;
    bool shut GUARDED_BY(mu) = false;  // Close ran: shut every socket at once
    // Shuts the socket down (it stays open until curl closes it).
    void Shut();
  };

 private:
  HttpConnection() = default;
  // One request with a fresh id, answered in time or not.
  Outcome send(std::string_view method, const Json& params, const Context& ctx,
               Clock::time_point deadline);
  // One POST of `body`; `id` is the request's id (0 for a notification).
  Outcome post(const std::string& body, int64_t id, bool initialize, const Context& ctx,
               Clock::time_point deadline);
  // Waits for the answer to `id` on GET streams resumed from `lastEventId`.
  Outcome resume(int64_t id, std::string lastEventId, long retryMs, const Context& ctx,
                 Clock::time_point deadline);
  // A new session after `lost` was lost; false (with the reason) when the
  // server does not take the initialize again.
  bool renewSession(const std::string& lost, const Context& ctx, Clock::time_point deadline,
                    std::string* why);
  void streamLoop();
  // Sleeps `d` or until Close; false on Close.
  bool pause(std::chrono::milliseconds d);
  std::vector<std::string> headerLines(const std::string& lastEventId) const;
  void handleServerMessage(const Message& m);
  // Logs one of the server's log messages within logLimit_.
  void logServer(std::string_view text);
  void markDead(std::string reason);

  std::string name_;                                          // constant after Start
  std::string url_;                                           // constant after Start
  std::vector<std::pair<std::string, std::string>> headers_;  // constant, variables expanded

  std::atomic<bool> stopping_{false};  // Close began: transfers end

  StreamSocket streamSocket_;

  // The server's log messages arrive on any transfer's thread.
  Mutex logMu_;
  LogLimit logLimit_ GUARDED_BY(logMu_);

  // Guards everything below; cv_ signals a new session, the end of a
  // renewal, the connection's end and Close.
  mutable Mutex mu_;
  CondVar cv_;
  std::thread stream_ GUARDED_BY(mu_);  // the event stream; started once, joined by Close
  std::string sessionId_ GUARDED_BY(mu_);
  std::string protocolVersion_ GUARDED_BY(mu_);
  Json initParams_ GUARDED_BY(mu_);  // the first initialize's params, sent again to renew
  bool renewing_ GUARDED_BY(mu_) = false;
  bool streamStarted_ GUARDED_BY(mu_) = false;
  bool dead_ GUARDED_BY(mu_) = false;
  std::string exitReason_ GUARDED_BY(mu_);
  bool toolsChanged_ GUARDED_BY(mu_) = false;
  int64_t nextId_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
};

// True when an answer with HTTP `status` and `body` says that the server does
// not know the session: 404 when a session was sent, or 400 whose text names
// the session as unknown, invalid, missing or required.
bool SessionLost(long status, std::string_view body, bool hadSession);

// "${NAME}" in `value` replaced by the environment variable NAME (empty when
// unset); other text unchanged.
std::string ExpandEnv(std::string_view value);

}  // namespace orv::mcp
