/*
 * Post appends tasks to queue_, and the threads in Run take them from the front, so tasks start in
 * the order they were posted. A thread is added only when the waiting ones cannot cover the queue.
 * Stop sets stopping_ under mu_, which makes Post refuse work and ends the Run loops; tasks run
 * with mu_ released, so they may call Post themselves.
 */
#include "api/http/worker_pool.h"

#include <exception>

#include "base/log.h"

namespace orv::http {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::move_only_function<void()> task) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // The new task is already counted: with one idle thread and two queued tasks, 1 < 2 starts
  // another thread; with one queued task none is needed.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::exception& e) {
      // The threads already there take the task in turn.
      Logf("http: cannot start a worker thread: %s", e.what());
      if (threads_.empty()) {
        // No thread exists to run it, so the task just pushed is taken back; otherwise false would
        // be returned for a task still queued.
        queue_.pop_back();
        return false;
      }
    }
  }
  cv_.NotifyOne();
  return true;
}

void WorkerPool::Run() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      MutexLock lock(mu_);
      ++idle_;
      cv_.Wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::move_only_function<void()>> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    // Joining must happen without mu_, which the workers need to leave their wait. A repeated
    // Stop, as from the destructor, finds nothing left to join.
    threads.swap(threads_);
    cv_.NotifyAll();
  }
  dropped.clear();
  for (auto& t : threads) t.join();
}

size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

}  // namespace orv::http
