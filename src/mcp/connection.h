// A connection to one MCP server over some transport (a child's stdio, or
// Streamable HTTP): requests that wait for their answers, notifications, and
// whether the server can still be reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "mcp/config.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace orv::mcp {

// Why a request has no result.
struct RequestError {
  enum class Kind {
    kTimeout,    // no answer before the deadline (a cancellation was sent)
    kCancelled,  // the caller's context was cancelled (a cancellation was sent)
    kExited,     // the server cannot be reached (or ended while we waited)
    kRpc,        // the server answered with a JSON-RPC error
  };
  Kind kind = Kind::kExited;
  int code = 0;         // kRpc
  std::string message;  // the server's message, or why it cannot be reached
};

// Where the server's "notifications/progress" go: the callback of the
// request that carries their token, at most once per kMinGap (the step that
// reaches the total always), so that a chatty server cannot flood the
// conversation. A callback runs on the transport's thread, never under a
// lock; Remove waits until no call of it is running, so that nothing it uses
// is called after the request ended.
class ProgressRoutes {
 public:
  using Fn = std::function<void(const Progress&)>;
  static constexpr std::chrono::milliseconds kMinGap{200};
  void Add(const std::string& token, Fn fn);
  void Remove(const std::string& token);
  // Calls the callback of the notification's token, if any and not too soon.
  void Deliver(const Json& params);

 private:
  struct Route {
    Fn fn;
    int running = 0;
    std::chrono::steady_clock::time_point last{};  // the last call
    bool called = false;
  };
  Mutex mu_;
  CondVar done_;
  std::map<std::string, std::shared_ptr<Route>> routes_ GUARDED_BY(mu_);
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Sends a request and waits for its answer, at most `timeout` (0: no limit)
  // and only until `ctx` is cancelled; in those two cases it sends
  // "notifications/cancelled" for the request and stops waiting.
  virtual std::expected<Json, RequestError> Request(std::string_view method, const Json& params,
                                                    const Context& ctx,
                                                    std::chrono::milliseconds timeout) = 0;
  virtual void Notify(std::string_view method, const Json& params) = 0;

  // False once the server ended or can no longer be reached; the next use
  // then connects again.
  virtual bool Alive() const = 0;
  // Why it is not alive ("exit status 3", "session expired"); empty while alive.
  virtual std::string ExitReason() const = 0;
  // The process id of a local server, 0 for a remote one.
  virtual int pid() const = 0;
  // True (once) after the server announced that its tool list changed.
  virtual bool TakeToolsChanged() = 0;
  // Ends the connection (and a local server). Safe to call twice.
  virtual void Close() = 0;
  // Ends it without the courtesy a working server gets (a local server is
  // killed at once): for one that failed to start.
  virtual void Abort() { Close(); }

  // The progress of requests in flight; the transports deliver to it.
  ProgressRoutes& progress() { return progress_; }

 private:
  ProgressRoutes progress_;
};

// The requests of one connection that wait for their answers, by id: the
// sender takes an id and waits, the reader delivers answers, the end of the
// connection fails every wait. For transports whose answers arrive apart
// from the request (a child's stdout, an event stream).
//
// Threads: any thread may call any function. Its own lock is held only for
// map and flag updates; a cancellation callback may outlive the call that
// registered it, so the state is shared with it.
class PendingRequests {
 public:
  PendingRequests();

  // A fresh id whose answer Wait can take; nothing once ended (End).
  std::optional<int64_t> Add();
  // Hands an answer to the waiter of `id`; false when none waits any more.
  bool Deliver(int64_t id, Json result, std::optional<RpcError> error);
  // Every wait, and every later Add, fails with kExited and `reason`.
  void End(std::string reason);

  // Waits for the answer of `id` (from Add), at most `timeout` (0: no
  // limit) and only until `ctx` is cancelled; forgets the id either way.
  // A kRpc error for an error answer, kTimeout, kCancelled or kExited.
  std::expected<Json, RequestError> Wait(int64_t id, const Context& ctx,
                                         std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Tells the server that the request `id` of `method` is given up (after a
// kTimeout or kCancelled wait): "notifications/cancelled", except for
// "initialize", which is never cancelled.
void NotifyGivenUp(Connection& c, int64_t id, std::string_view method, RequestError::Kind why);

// Connects by the configuration: a "url" speaks Streamable HTTP, a "command"
// starts a child on stdio.
Result<std::shared_ptr<Connection>> Connect(const ServerConfig& cfg);

}  // namespace orv::mcp
