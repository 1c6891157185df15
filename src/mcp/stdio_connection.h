// One running stdio MCP server: the child process (its own process group), an
// I/O thread that writes queued lines to its stdin, reads JSON-RPC lines from
// its stdout and logs its stderr, and the requests waiting for answers.
//
// Threads: any number of callers may send requests at once; each waits in
// `pending_` for its own answer. The I/O thread is the only one that
// touches the pipes. No lock is held while reading or writing a pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "mcp/config.h"
#include "mcp/connection.h"
#include "mcp/jsonrpc.h"

namespace orv::mcp {

// The environment a local server starts with before its entry's "env": the
// server's HOME, LOGNAME, PATH, SHELL, TERM, USER, LANG and TZ, where set.
// Nothing else of the server's environment (its API keys) reaches it.
std::vector<std::string> BaseEnvironment();

class StdioConnection : public Connection, public std::enable_shared_from_this<StdioConnection> {
 public:
  // Starts the configured command; fails when it cannot be started.
  static Result<std::shared_ptr<StdioConnection>> Start(const ServerConfig& cfg);
  // Stops the server (Close) if it still runs.
  ~StdioConnection() override;
  StdioConnection(const StdioConnection&) = delete;
  StdioConnection& operator=(const StdioConnection&) = delete;

  std::expected<Json, RequestError> Request(std::string_view method, const Json& params,
                                            const Context& ctx,
                                            std::chrono::milliseconds timeout) override;
  // Queues a notification.
  void Notify(std::string_view method, const Json& params) override;

  // False once the server's stdout closed or the process ended.
  bool Alive() const override;
  // How it ended ("exit status 3", "signal: killed"); empty while alive.
  std::string ExitReason() const override;
  int pid() const override { return pid_; }
  bool TakeToolsChanged() override;

  // Closes the server's stdin, gives it a second to end, then sends its
  // process group SIGTERM and 0.6 s later SIGKILL, and waits for the I/O
  // thread: two seconds at most. Safe to call twice.
  void Close() override;
  // Like Close, but SIGKILL at once: for a server that failed to start.
  void Abort() override;

 private:
  StdioConnection() = default;
  void stop(std::chrono::milliseconds grace);
  void ioLoop();
  void handleLine(const std::string& line);
  void handleStderrLine(const std::string& line);
  // Logs a line of the server's (stderr, log messages) within logLimit_.
  void logChild(std::string_view text);
  void finish(std::string reason);
  void wake();
  void enqueue(std::string line);

  std::string name_;  // constant after Start
  int pid_ = -1;      // constant after Start
  // The pipes, used only by the I/O thread (and closed by it).
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // wakeWrite_ is closed by the destructor
  std::thread io_;
  LogLimit logLimit_;        // used only by the I/O thread
  PendingRequests pending_;  // guards itself; taken under mu_, never the other way

  // Guards everything below; cv_ signals answers and the end.
  mutable Mutex mu_;
  CondVar cv_;
  std::string outbox_ GUARDED_BY(mu_);       // bytes waiting for the server's stdin
  bool closeStdin_ GUARDED_BY(mu_) = false;  // close stdin once outbox_ is written
  bool stop_ GUARDED_BY(mu_) = false;        // the I/O thread is to end now
  bool dead_ GUARDED_BY(mu_) = false;
  std::string exitReason_ GUARDED_BY(mu_);
  bool toolsChanged_ GUARDED_BY(mu_) = false;
  int junkLogged_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;  // Close ran
};

}  // namespace orv::mcp
