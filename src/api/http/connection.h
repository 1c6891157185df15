// What the listener, the HTTP sessions and the WebSocket sessions share: the
// table of open connections (for the connection limit, eviction and Stop)
// and the server-wide state they read. No Beast here.
//
// Threading: the table's mu_ guards its map; it is never held while a
// connection is called. A connection's activity stamp is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/http/access.h"
#include "api/http/byte_budget.h"
#include "api/http/host_check.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "api/http/worker_pool.h"
#include "base/log_limit.h"
#include "base/mutex.h"

namespace orv::http {

using Clock = std::chrono::steady_clock;

// One open connection, HTTP or WebSocket.
class Connection {
 public:
  virtual ~Connection() = default;
  // Any thread: closes the connection at once (eviction, end of Stop).
  virtual void Cut() = 0;
  // Any thread: the orderly end of Stop. A WebSocket sends close 1001 "going
  // away"; an HTTP connection closes between requests or after its answer.
  virtual void GoAway() = 0;

  // Since when the connection has been idle: the time of its last byte in
  // or out; max() while a handler works on its request.
  Clock::time_point IdleSince() const {
    if (busy_.load(std::memory_order_relaxed) || evicted_.load(std::memory_order_relaxed))
      return Clock::time_point::max();
    return Clock::time_point(Clock::duration(last_activity_.load(std::memory_order_relaxed)));
  }
  // Closes the connection to make room for a new one; it is no candidate
  // for eviction again while it goes.
  void Evict() {
    evicted_.store(true, std::memory_order_relaxed);
    Cut();
  }

 protected:
  void Touch() {
    last_activity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void SetBusy(bool busy) {
    busy_.store(busy, std::memory_order_relaxed);
    if (!busy) Touch();
  }

 private:
  std::atomic<Clock::rep> last_activity_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> busy_{false};
  std::atomic<bool> evicted_{false};
};

class ConnectionTable {
 public:
  uint64_t Add(std::weak_ptr<Connection> c) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    uint64_t id = ++next_;
    open_[id] = std::move(c);
    return id;
  }
  void Remove(uint64_t id) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_.erase(id);
    if (open_.empty()) empty_.NotifyAll();
  }
  // False when connections are still open at `deadline`.
  bool WaitEmpty(Clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return open_.empty();
    return empty_.WaitFor(lock, left, [this]() REQUIRES(mu_) { return open_.empty(); });
  }
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return open_.size();
  }
  std::vector<std::shared_ptr<Connection>> All() const EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Connection>> out;
    MutexLock lock(mu_);
    for (const auto& [id, weak] : open_)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }
  // The connection idle the longest, provided it has been idle at least
  // `min_idle`; null when there is none.
  std::shared_ptr<Connection> LongestIdle(Clock::duration min_idle) const EXCLUDES(mu_) {
    auto limit = Clock::now() - min_idle;
    std::shared_ptr<Connection> best;
    Clock::time_point best_since = Clock::time_point::max();
    MutexLock lock(mu_);
    for (const auto& [id, weak] : open_) {
      auto c = weak.lock();
      if (!c) continue;
      auto since = c->IdleSince();
      if (since <= limit && since < best_since) {
        best_since = since;
        best = std::move(c);
      }
    }
    return best;
  }

 private:
  mutable Mutex mu_;
  CondVar empty_;
  std::map<uint64_t, std::weak_ptr<Connection>> open_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

// The log of refused requests: a few lines a second at most, then the
// count of those left out.
class RefusalLog {
 public:
  void Note(const std::string& line) EXCLUDES(mu_);

 private:
  Mutex mu_;
  LogLimit limit_ GUARDED_BY(mu_){2};
};

// The server-wide state the sessions read; it outlives every session (the
// server joins its threads before it goes away).
struct SessionContext {
  SessionContext(const Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        host_check(options.allowed_hosts),
        pool(options.worker_threads),
        request_bytes(options.request_bytes_in_flight),
        answer_bytes(options.answer_bytes_waiting) {
    if (!options.websocket_pattern.empty())
      ws_router.Handle("GET", options.websocket_pattern, [](const Request&) { return Response{}; });
  }

  const Router& router;
  const ServerOptions options;
  Router ws_router;  // the WebSocket pattern alone
  HostCheck host_check;
  bool host_check_on = false;  // set by Listen before serving
  AccessRule access;           // set by Listen before serving
  RefusalLog refusals;
  WorkerPool pool;
  ConnectionTable table;
  ByteBudget request_bytes;  // bodies being read or handled
  ByteBudget answer_bytes;   // large in-memory answers waiting to be written
  std::atomic<bool> stopping{false};
};

}  // namespace orv::http
