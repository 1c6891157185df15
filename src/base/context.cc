/*
 * Cancelling sets a flag once; callbacks registered before that are taken under the lock and run
 * after its release, in registration order.
 */
#include "base/context.h"

#include <vector>

namespace orv {

std::pair<Context, std::function<void()>> Context::WithCancel() {
  Context ctx;
  ctx.state_ = std::make_shared<State>();
  // A kept cancel function does not keep the state alive.
  std::weak_ptr<State> weak = ctx.state_;
  auto cancel = [weak] {
    auto state = weak.lock();
    if (!state) return;
    std::map<uint64_t, std::function<void()>> fns;
    {
      MutexLock lock(state->mu);
      if (state->cancelled.exchange(true, std::memory_order_acq_rel)) return;
      fns.swap(state->callbacks);
    }
    // Callbacks run outside the lock: they may call Remove.
    for (auto& [id, fn] : fns) fn();
  };
  return {ctx, cancel};
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    MutexLock lock(state_->mu);
    // Cancel sets the flag and takes the map under this same lock, so a callback is either in that
    // map or run below.
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Remove(uint64_t handle) const {
  if (!state_ || handle == 0) return;
  MutexLock lock(state_->mu);
  state_->callbacks.erase(handle);
}

}  // namespace orv
