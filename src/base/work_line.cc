#include "base/work_line.h"

#include "base/log.h"

namespace orv {

WorkLine::Posted WorkLine::Post(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (closed_) return Posted::kClosed;
  // The running job is not waiting; the queue holds the waiting ones.
  if (maxWaiting_ > 0 && jobs_.size() >= maxWaiting_) return Posted::kFull;
  jobs_.push_back(std::move(fn));
  if (!running_) {
    // The last thread set running_ false and touches nothing more: joining
    // it here waits only for its return.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  return Posted::kQueued;
}

void WorkLine::run() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      if (jobs_.empty()) {
        running_ = false;
        idle_.NotifyAll();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkLine::Close() {
  std::thread last;
  {
    MutexLock lock(mu_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      Log("[work line] Close called from its own job: refused");
      closed_ = true;
      return;
    }
    closed_ = true;
    idle_.Wait(lock, [this]() REQUIRES(mu_) { return !running_; });
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void WorkLine::WaitIdle() {
  MutexLock lock(mu_);
  idle_.Wait(lock, [this]() REQUIRES(mu_) { return !running_ && jobs_.empty(); });
}

bool WorkLine::idle() const {
  MutexLock lock(mu_);
  return !running_ && jobs_.empty();
}

size_t WorkLine::waiting() const {
  MutexLock lock(mu_);
  return jobs_.size();
}

}  // namespace orv
