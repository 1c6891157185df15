/*
 * Holds what the transports share: progress notifications are routed to callbacks by token,
 * answers are matched to waiting requests by id, and Connect picks the transport. In both tables
 * the requesting side adds and removes entries while a reader thread looks them up under the lock.
 * Callbacks run outside that lock and are counted, so that removal can wait for them.
 */
#include "mcp/connection.h"

#include <map>

#include "base/mutex.h"
#include "mcp/http_connection.h"
#include "mcp/stdio_connection.h"

namespace orv::mcp {

void ProgressRoutes::Add(const std::string& token, Fn fn) {
  auto route = std::make_shared<Route>();
  route->fn = std::move(fn);
  MutexLock lock(mu_);
  routes_[token] = std::move(route);
}

// Erasing first keeps later deliveries from finding the route; the wait then lets the calls
// already counted finish. A callback must therefore not remove its own token, as it would wait for
// itself.
void ProgressRoutes::Remove(const std::string& token) {
  MutexLock lock(mu_);
  auto it = routes_.find(token);
  if (it == routes_.end()) return;
  std::shared_ptr<Route> route = it->second;
  routes_.erase(it);
  done_.Wait(lock, [&]() REQUIRES(mu_) { return route->running == 0; });
}

void ProgressRoutes::Deliver(const Json& params) {
  auto p = ParseProgress(params);
  if (!p) return;
  std::shared_ptr<Route> route;
  {
    MutexLock lock(mu_);
    auto it = routes_.find(p->token);
    if (it == routes_.end()) return;
    route = it->second;
    const auto now = std::chrono::steady_clock::now();
    const bool last = p->total && p->progress >= *p->total;
    // With the gap of 200 ms and steps at 0, 150 and 250 ms, the second is dropped and leaves
    // `last` at 0, so the third passes.
    if (route->called && !last && now - route->last < kMinGap) return;
    route->called = true;
    route->last = now;
    // Counted under the same lock as the lookup, so Remove cannot miss a call that is about to
    // begin.
    ++route->running;
  }
  route->fn(*p);
  MutexLock lock(mu_);
  --route->running;
  done_.NotifyAll();
}

struct PendingRequests::State {
  struct Slot {
    bool done = false;
    Json result;
    std::optional<RpcError> error;
  };
  Mutex mu;
  CondVar cv;
  int64_t nextId GUARDED_BY(mu) = 1;
  std::map<int64_t, Slot> slots GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
  std::string reason GUARDED_BY(mu);
};

PendingRequests::PendingRequests() : state_(std::make_shared<State>()) {}

std::optional<int64_t> PendingRequests::Add() {
  MutexLock lock(state_->mu);
  if (state_->ended) return std::nullopt;
  int64_t id = state_->nextId++;
  // Creates the empty slot now, so that an answer arriving before Wait is kept.
  state_->slots[id];
  return id;
}

bool PendingRequests::Deliver(int64_t id, Json result, std::optional<RpcError> error) {
  MutexLock lock(state_->mu);
  auto it = state_->slots.find(id);
  if (it == state_->slots.end() || it->second.done) return false;
  it->second.done = true;
  it->second.result = std::move(result);
  it->second.error = std::move(error);
  state_->cv.NotifyAll();
  return true;
}

void PendingRequests::End(std::string reason) {
  MutexLock lock(state_->mu);
  if (state_->ended) return;
  state_->ended = true;
  state_->reason = std::move(reason);
  state_->cv.NotifyAll();
}

std::expected<Json, RequestError> PendingRequests::Wait(int64_t id, const Context& ctx,
                                                        std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  // Taking the lock before notifying closes the gap between a waiter's test and its sleep. The
  // callback is declared before this function's own lock, so that lock is released before the
  // callback goes away.
  CancelCallback onCancel(ctx, [state = state_] {
    MutexLock lock(state->mu);
    state->cv.NotifyAll();
  });
  State& st = *state_;
  MutexLock lock(st.mu);
  auto it = st.slots.find(id);
  if (it == st.slots.end())
    return std::unexpected(RequestError{RequestError::Kind::kExited, 0, "unknown request"});
  State::Slot& slot = it->second;
  auto ready = [&]() REQUIRES(st.mu) { return slot.done || st.ended || ctx.Cancelled(); };
  if (timeout.count() > 0) {
    st.cv.WaitFor(lock, deadline - Clock::now(), ready);
  } else {
    st.cv.Wait(lock, ready);
  }
  // Moved out before the erase, because `slot` refers into the map.
  State::Slot got = std::move(slot);
  st.slots.erase(it);
  // The order settles ties: an answer that is there wins over an ended connection, a cancellation
  // and the deadline.
  if (got.done) {
    if (got.error)
      return std::unexpected(
          RequestError{RequestError::Kind::kRpc, got.error->code, std::move(got.error->message)});
    return std::move(got.result);
  }
  if (st.ended) return std::unexpected(RequestError{RequestError::Kind::kExited, 0, st.reason});
  if (ctx.Cancelled())
    return std::unexpected(RequestError{RequestError::Kind::kCancelled, 0, "cancelled"});
  return std::unexpected(RequestError{RequestError::Kind::kTimeout, 0, "timeout"});
}

void NotifyGivenUp(Connection& c, int64_t id, std::string_view method, RequestError::Kind why) {
  if (method == "initialize") return;
  Json cancel;
  cancel["requestId"] = id;
  cancel["reason"] = why == RequestError::Kind::kCancelled ? "cancelled by the user" : "timed out";
  c.Notify("notifications/cancelled", cancel);
}

Result<std::shared_ptr<Connection>> Connect(const ServerConfig& cfg) {
  if (!cfg.url.empty()) return std::shared_ptr<Connection>(ORV_TRY(HttpConnection::Start(cfg)));
  return std::shared_ptr<Connection>(ORV_TRY(StdioConnection::Start(cfg)));
}

}  // namespace orv::mcp
