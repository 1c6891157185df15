// Cancellation contexts: a request's work checks `Cancelled()` or registers a
// callback that runs once when the context is cancelled (from any thread).
// Copies share one state. A default-made context is never cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace orv {

class Context {
 public:
  // Never cancelled.
  Context() = default;
  static Context Background() { return Context(); }
  // A new cancellable context and the function that cancels it. Cancelling
  // twice is harmless.
  static std::pair<Context, std::function<void()>> WithCancel();

  bool Cancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }
  // The error a cancelled operation reports.
  static Error CancelledError() { return Error("context canceled", ErrorCode::kCancelled); }

  // Runs `fn` when the context is cancelled (at once, on this thread, when it
  // already is). Returns a handle for Remove; 0 when nothing was registered.
  uint64_t OnCancel(std::function<void()> fn) const;
  void Remove(uint64_t handle) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    Mutex mu;
    std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
    uint64_t next_id GUARDED_BY(mu) = 1;
  };
  std::shared_ptr<State> state_;
};

// Registers a cancel callback for the lifetime of a scope.
class CancelCallback {
 public:
  CancelCallback(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), handle_(ctx.OnCancel(std::move(fn))) {}
  ~CancelCallback() { ctx_.Remove(handle_); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  Context ctx_;
  uint64_t handle_;
};

}  // namespace orv
