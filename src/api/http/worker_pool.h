// The threads on which HTTP handlers run, so that a handler that blocks
// (files, the store, a team install) never holds an I/O thread. Threads are
// started as work needs them, up to a bound, and live until Stop.
//
// Threading: Post and Stop from any thread (Stop not from a task). mu_ guards
// the queue, the threads and the counts.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace orv::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false (the task is dropped) once stopping.
  bool Post(std::move_only_function<void()> task) EXCLUDES(mu_);
  // Drops the tasks that did not start, waits for the running ones and joins
  // every thread.
  void Stop() EXCLUDES(mu_);
  // Threads started so far.
  size_t threads() const EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  const size_t max_threads_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<std::move_only_function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace orv::http
