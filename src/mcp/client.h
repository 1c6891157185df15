// The client side of one configured MCP server: started on first use,
// shared by every room, started again on the next use after it ended.
//
// Threads: `mu_` guards the state; it is never held while the server is
// started or asked anything. A thread that finds the server starting waits
// for that start (the condition `started_`).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "mcp/config.h"
#include "mcp/connection.h"
#include "mcp/protocol.h"

namespace orv::mcp {

enum class State {
  kStopped,   // never started
  kStarting,  // starting and listing its tools
  kRunning,
  kFailed,  // the last start failed
  kExited,  // it ran and ended
};
const char* StateName(State s);  // "stopped", "starting", …

// What the list endpoint shows of a server.
struct ServerInfo {
  std::string name;
  std::string transport;  // "stdio" or "http"
  std::string command;    // the program, or the URL without its query
  State state = State::kStopped;
  std::string error;    // why the last start failed, or how it ended
  int pid = 0;          // while running
  int starts = 0;       // successful starts so far
  bool listed = false;  // tools holds a listing
  std::vector<Tool> tools;
  // After failed starts: seconds until the next try is allowed (0: now).
  int retry_in_s = 0;
};

// The limit of the initialize request: MCP_INIT_TIMEOUT_S seconds (a
// positive whole number), 30 when unset or invalid.
std::chrono::milliseconds InitTimeout();

// How long to wait after the n-th failed start in a row (n ≥ 1): 10 s,
// doubling, at most 5 minutes.
std::chrono::seconds RetryDelay(int failures);

// The outcome of one tools/call.
struct CallOutcome {
  enum class Kind { kOk, kToolError, kRpcError, kTimeout, kCancelled, kUnavailable };
  Kind kind = Kind::kOk;
  std::string text;  // the result text, or the reason
  int code = 0;      // kRpcError
};

class Client {
 public:
  explicit Client(ServerConfig cfg) : cfg_(std::move(cfg)) {}
  ~Client() { Stop(); }

  // The server's tools, starting it first when it does not run (initialize
  // limited by InitTimeout, initialized, every page of tools/list limited by
  // `timeout`). After a failed start, tries again only once RetryDelay has
  // passed; before that it fails at once with ErrorCode::kLimit ("retrying
  // in 40 s after: <why>").
  Result<std::vector<Tool>> Tools(const Context& ctx, std::chrono::milliseconds timeout);

  // Calls one tool (starting the server when it does not run). `timeout`
  // limits the call; on timeout or cancellation the server is told so. The
  // call carries a progress token; the server's progress for it goes to
  // `onProgress` (on a transport thread) while the call runs.
  CallOutcome Call(const Context& ctx, const std::string& tool, const Json& args,
                   std::chrono::milliseconds timeout,
                   const ProgressRoutes::Fn& onProgress = nullptr);
  // Reads one resource of the server by its URI ("resources/read"): its
  // items as the text of embedded resources.
  CallOutcome ReadResource(const Context& ctx, const std::string& uri,
                           std::chrono::milliseconds timeout);
  // True when the running server declared the resources capability.
  bool OffersResources() const;

  ServerInfo Info() const;
  const ServerConfig& config() const { return cfg_; }

  // Ends the server if it runs; a later use starts it again.
  void Stop();

 private:
  // The running connection with its tools, starting the server when needed.
  Result<std::shared_ptr<Connection>> running(const Context& ctx,
                                              std::chrono::milliseconds timeout);
  Result<std::vector<Tool>> handshake(Connection& c, const Context& ctx,
                                      std::chrono::milliseconds timeout);
  Result<std::vector<Tool>> listTools(Connection& c, const Context& ctx,
                                      std::chrono::milliseconds timeout);
  // The outcome of a request that got no result.
  CallOutcome failed(const RequestError& e) const;

  const ServerConfig cfg_;

  // Guards everything below.
  mutable Mutex mu_;
  CondVar started_;
  State state_ GUARDED_BY(mu_) = State::kStopped;
  std::shared_ptr<Connection> conn_ GUARDED_BY(mu_);
  std::vector<Tool> tools_ GUARDED_BY(mu_);
  bool listed_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
  int starts_ GUARDED_BY(mu_) = 0;
  bool resources_ GUARDED_BY(mu_) = false;  // the last handshake offered resources
  int failures_ GUARDED_BY(mu_) = 0;        // failed starts since the last success
  std::chrono::steady_clock::time_point retryAt_ GUARDED_BY(mu_);
};

}  // namespace orv::mcp
