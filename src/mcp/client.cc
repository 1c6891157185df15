/*
 * Keeps one connection to an MCP server and starts it on demand. Tools, Call and ReadResource
 * first go through running, which returns the live connection, waits for a start in progress or
 * performs one itself: connect, handshake, list the tools. Failed starts set a growing delay
 * during which requests are refused at once. The mutex guards the state, the connection pointer
 * and the tool list, and is released during connecting and requests so that Info can still answer.
 */
#include "mcp/client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>

#include "base/log.h"

namespace orv::mcp {

namespace {

// tools/list pages followed at most; a server that keeps answering with
// cursors is cut off there.
constexpr int kMaxToolPages = 100;
// How often a thread waiting for another's start looks at its context.
constexpr auto kStartPoll = std::chrono::milliseconds(50);

// The local flag only changes the wording for a lost connection: a local process has ended, a
// remote server can't be reached.
std::string requestErrorText(const RequestError& e, bool local) {
  switch (e.kind) {
    case RequestError::Kind::kTimeout:
      return "no answer in time";
    case RequestError::Kind::kCancelled:
      return "cancelled";
    case RequestError::Kind::kExited:
      return (local ? "the server ended (" : "cannot reach the server (") + e.message + ")";
    case RequestError::Kind::kRpc:
      return Sprintf("error %d: %s", e.code, e.message.c_str());
  }
  return e.message;
}

}  // namespace

std::chrono::milliseconds InitTimeout() {
  const char* v = std::getenv("MCP_INIT_TIMEOUT_S");
  if (v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 86400: "45" gives 45 seconds, while "0", "10s" and
    // "90000" fall back to 30.
    if (*end == '\0' && n > 0 && n <= 24 * 3600) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(30);
}

// Doubles from 10 seconds per failure in a row: 10, 20, 40, 80, 160, then 300, as 320 is capped.
// The loop stops once past the cap, so a large count can't overflow.
std::chrono::seconds RetryDelay(int failures) {
  constexpr int kFirst = 10, kMax = 300;
  int s = kFirst;
  for (int i = 1; i < failures && s < kMax; ++i) s *= 2;
  return std::chrono::seconds(std::min(s, kMax));
}

const char* StateName(State s) {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kStarting:
      return "starting";
    case State::kRunning:
      return "running";
    case State::kFailed:
      return "failed";
    case State::kExited:
      return "exited";
  }
  return "stopped";
}

// Follows the cursors page by page. A failed request or an unreadable page fails the whole
// listing; reaching the page limit returns what was gathered.
Result<std::vector<Tool>> Client::listTools(Connection& c, const Context& ctx,
                                            std::chrono::milliseconds timeout) {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seenCursors;
  for (int page = 0; page < kMaxToolPages; ++page) {
    auto r = c.Request("tools/list", ToolsListParams(cursor), ctx, timeout);
    if (!r) return Fail("tools/list: " + requestErrorText(r.error(), cfg_.url.empty()));
    auto parsed = ORV_TRY(ParseToolsPage(*r));
    for (const auto& name : parsed.taskOnly)
      Logf("[mcp %s] 工具 %s 只能作为任务运行，已略过", cfg_.name.c_str(), name.c_str());
    for (auto& t : parsed.tools) tools.push_back(std::move(t));
    // A cursor seen before ends the listing as well, since following it would fetch the same pages
    // in a circle.
    if (!parsed.nextCursor || !seenCursors.insert(*parsed.nextCursor).second) return tools;
    cursor = parsed.nextCursor;
  }
  Logf("[mcp %s] tools/list: more than %d pages, the rest is left out", cfg_.name.c_str(),
       kMaxToolPages);
  return tools;
}

// Runs the opening exchange in the order the protocol asks for: initialize, the initialized
// notice, then ordinary requests. The first step has its own time limit from InitTimeout; the
// caller's timeout applies to each tools/list request.
Result<std::vector<Tool>> Client::handshake(Connection& c, const Context& ctx,
                                            std::chrono::milliseconds timeout) {
  auto init = c.Request("initialize", InitializeParams(), ctx, InitTimeout());
  if (!init) return Fail("initialize: " + requestErrorText(init.error(), cfg_.url.empty()));
  std::string version = ORV_TRY(CheckInitializeResult(*init));
  {
    MutexLock lock(mu_);
    resources_ = mcp::OffersResources(*init);
  }
  // A version that passed the check but differs from the one asked for is only logged, and the
  // handshake goes on.
  if (version != kProtocolVersion)
    Logf("[mcp %s] protocol version %s (asked for %s)", cfg_.name.c_str(), version.c_str(),
         kProtocolVersion);
  c.Notify("notifications/initialized", Json());
  return listTools(c, ctx, timeout);
}

// Returns a live connection or starts one. One thread at a time starts: it sets kStarting under
// the lock, works without it, then publishes the outcome and wakes the waiters, who look at the
// state again from the top.
Result<std::shared_ptr<Connection>> Client::running(const Context& ctx,
                                                    std::chrono::milliseconds timeout) {
  std::shared_ptr<Connection> ended;  // closed outside the lock
  {
    MutexLock lock(mu_);
    while (true) {
      if (state_ == State::kRunning && conn_->Alive()) return conn_;
      // Reached when the connection has died since the last use. It is recorded as exited, and the
      // code below starts a new one in the same call, without a delay.
      if (state_ == State::kRunning) {
        error_ = "exited: " + conn_->ExitReason();
        state_ = State::kExited;
        ended = std::move(conn_);
      }
      if (state_ == State::kFailed && failures_ > 0) {
        // Rounded up, so 0.3 seconds left reads as 1 and a refusal never says 0 seconds.
        auto left =
            std::chrono::ceil<std::chrono::seconds>(retryAt_ - std::chrono::steady_clock::now());
        if (left.count() > 0)
          return Fail(Sprintf("retrying in %lld s after: %s", static_cast<long long>(left.count()),
                              error_.c_str()),
                      ErrorCode::kLimit);
      }
      if (state_ != State::kStarting) break;
      if (ctx.Cancelled()) return Fail(Context::CancelledError());
      // The wait is bounded because a cancelled context does not notify this condition variable;
      // waking at intervals lets the loop notice it.
      started_.WaitFor(lock, kStartPoll, [&]() REQUIRES(mu_) {
        return state_ != State::kStarting || ctx.Cancelled();
      });
    }
    // From here the other callers wait, so both the failure and the success path below must leave
    // this state and notify.
    state_ = State::kStarting;
  }
  // Letting go of the last reference may run the connection's destructor, which must not happen
  // under the lock.
  ended.reset();

  std::shared_ptr<Connection> conn;
  Result<std::vector<Tool>> tools = Fail("not started");
  if (auto started = Connect(cfg_)) {
    conn = std::move(*started);
    tools = handshake(*conn, ctx, timeout);
  } else {
    tools = Fail(std::move(started).error());
  }

  if (!tools) {
    // A cancelled start says nothing about the server: no back-off for it.
    const bool cancelled = ctx.Cancelled();
    if (conn) conn->Abort();
    long long delay = 0;
    {
      MutexLock lock(mu_);
      // After a cancelled start failures_ is unchanged; if it is 0, the next caller may try again
      // immediately.
      state_ = State::kFailed;
      error_ = tools.error().message();
      if (!cancelled) {
        auto wait = RetryDelay(++failures_);
        delay = wait.count();
        retryAt_ = std::chrono::steady_clock::now() + wait;
      }
      started_.NotifyAll();
    }
    Logf("[mcp %s] 启动失败: %s", cfg_.name.c_str(), tools.error().message().c_str());
    if (delay > 0) Logf("[mcp %s] %lld 秒后再试", cfg_.name.c_str(), delay);
    return Fail(tools.error());
  }
  MutexLock lock(mu_);
  state_ = State::kRunning;
  conn_ = conn;
  tools_ = std::move(*tools);
  listed_ = true;
  error_.clear();
  // A success ends the run of failures, so the next failed start waits 10 seconds again.
  failures_ = 0;
  ++starts_;
  started_.NotifyAll();
  Logf("[mcp %s] 就绪: %d 个工具", cfg_.name.c_str(), static_cast<int>(tools_.size()));
  return conn;
}

// Returns a copy of the tool list, fetching it again first when the connection reports a change.
// If that fetch fails, the error is logged and the previous list is returned.
Result<std::vector<Tool>> Client::Tools(const Context& ctx, std::chrono::milliseconds timeout) {
  auto conn = ORV_TRY(running(ctx, timeout));
  if (conn->TakeToolsChanged()) {
    auto tools = listTools(*conn, ctx, timeout);
    if (!tools) {
      Logf("[mcp %s] %s", cfg_.name.c_str(), tools.error().message().c_str());
    } else {
      MutexLock lock(mu_);
      // The lock was released during the listing, so another thread may have replaced the
      // connection; a list from the old one must not overwrite the new one's.
      if (conn_ == conn) tools_ = std::move(*tools);
    }
  }
  MutexLock lock(mu_);
  return tools_;
}

// Maps a transport error to an outcome. Only an error answered by the server keeps its code; the
// others carry 0.
CallOutcome Client::failed(const RequestError& e) const {
  switch (e.kind) {
    case RequestError::Kind::kTimeout:
      return {CallOutcome::Kind::kTimeout, e.message, 0};
    case RequestError::Kind::kCancelled:
      return {CallOutcome::Kind::kCancelled, e.message, 0};
    case RequestError::Kind::kExited:
      return {CallOutcome::Kind::kUnavailable,
              cfg_.url.empty() ? "the server ended (" + e.message + ")"
                               : "cannot reach the server (" + e.message + ")",
              0};
    case RequestError::Kind::kRpc:
      return {CallOutcome::Kind::kRpcError, e.message, e.code};
  }
  return {CallOutcome::Kind::kUnavailable, e.message, 0};
}

CallOutcome Client::Call(const Context& ctx, const std::string& tool, const Json& args,
                         std::chrono::milliseconds timeout, const ProgressRoutes::Fn& onProgress) {
  // Shared by all clients in the process, so no two calls use the same progress token.
  static std::atomic<uint64_t> tokens{0};
  auto conn = running(ctx, timeout);
  if (!conn) return {CallOutcome::Kind::kUnavailable, conn.error().message(), 0};
  const std::string token = Sprintf("orvanta-%llu", static_cast<unsigned long long>(++tokens));
  // Registered before the request goes out, so progress that arrives early finds its route. It is
  // removed after the request returns, whether that succeeded or not.
  if (onProgress) (*conn)->progress().Add(token, onProgress);
  auto r = (*conn)->Request("tools/call", CallParams(tool, args, token), ctx, timeout);
  if (onProgress) (*conn)->progress().Remove(token);
  if (!r) return failed(r.error());
  auto text = ParseCallResult(*r);
  // An answer that can't be parsed counts as an RPC error with code 0, apart from a tool that ran
  // and reported an error itself.
  if (!text) return {CallOutcome::Kind::kRpcError, text.error().message(), 0};
  return {text->isError ? CallOutcome::Kind::kToolError : CallOutcome::Kind::kOk,
          std::move(text->text), 0};
}

CallOutcome Client::ReadResource(const Context& ctx, const std::string& uri,
                                 std::chrono::milliseconds timeout) {
  auto conn = running(ctx, timeout);
  if (!conn) return {CallOutcome::Kind::kUnavailable, conn.error().message(), 0};
  auto r = (*conn)->Request("resources/read", ReadResourceParams(uri), ctx, timeout);
  if (!r) return failed(r.error());
  auto text = ParseReadResourceResult(*r);
  if (!text) return {CallOutcome::Kind::kRpcError, text.error().message(), 0};
  return {CallOutcome::Kind::kOk, std::move(*text), 0};
}

bool Client::OffersResources() const {
  MutexLock lock(mu_);
  return resources_;
}

// Takes a snapshot for display and changes nothing: a dead connection is shown as exited here, but
// state_ stays as it is until running notices.
ServerInfo Client::Info() const {
  ServerInfo info;
  info.name = cfg_.name;
  info.transport = cfg_.url.empty() ? "stdio" : "http";
  // The URL is cut at its query or fragment, so a path /mcp?a=1 is shown as /mcp.
  info.command = cfg_.url.empty() ? cfg_.command : cfg_.url.substr(0, cfg_.url.find_first_of("?#"));
  MutexLock lock(mu_);
  info.state = state_;
  if (state_ == State::kRunning && !conn_->Alive()) info.state = State::kExited;
  // A successful start clears error_, so for a death not yet recorded the reason comes from the
  // connection.
  info.error = info.state == State::kExited && error_.empty() && conn_
                   ? "exited: " + conn_->ExitReason()
                   : error_;
  if (info.state == State::kRunning) info.pid = conn_->pid();
  info.starts = starts_;
  if (state_ == State::kFailed && failures_ > 0) {
    auto left =
        std::chrono::ceil<std::chrono::seconds>(retryAt_ - std::chrono::steady_clock::now());
    // Once the delay has passed the difference is negative and is shown as 0.
    info.retry_in_s = static_cast<int>(std::max<long long>(0, left.count()));
  }
  info.listed = listed_;
  info.tools = tools_;
  return info;
}

void Client::Stop() {
  std::shared_ptr<Connection> conn;
  {
    MutexLock lock(mu_);
    conn = std::move(conn_);
    // Other states are kept, so a failed server still shows its error and keeps its delay.
    if (state_ == State::kRunning) state_ = State::kStopped;
  }
  // Closed after the lock is released, so Info and other callers are not held up meanwhile.
  if (conn) conn->Close();
}

}  // namespace orv::mcp
