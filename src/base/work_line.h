// A work line: jobs run one at a time, in the order they were posted, on a
// thread the line owns. The thread is started when a job arrives at an idle
// line and ends when the line runs dry, so an idle line costs no thread.
//
// Threading: Post, Close, WaitIdle and waiting may be called from any
// thread; mu_ guards the queue and the thread handle and is never held
// while a job runs. Close joins the thread, so it must not be called from a
// job of the same line (it would wait for itself); it is refused there.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace orv {

class WorkLine {
 public:
  // At most maxWaiting jobs wait behind the running one (0: no bound).
  explicit WorkLine(size_t maxWaiting = 0) : maxWaiting_(maxWaiting) {}
  ~WorkLine() { Close(); }
  WorkLine(const WorkLine&) = delete;
  WorkLine& operator=(const WorkLine&) = delete;

  enum class Posted { kQueued, kFull, kClosed };
  // Queues fn behind every job posted before it. kFull when maxWaiting jobs
  // already wait, kClosed after Close; fn is then dropped unrun.
  Posted Post(std::function<void()> fn);

  // Refuses new jobs, lets the jobs already queued run to their end and
  // joins the thread. A second Close returns at once.
  void Close();

  // Waits until no job waits or runs.
  void WaitIdle();

  // The jobs waiting behind the running one.
  size_t waiting() const;
  // No job waits or runs.
  bool idle() const;

 private:
  void run();

  const size_t maxWaiting_;
  mutable Mutex mu_;
  CondVar idle_;  // signalled when the line runs dry
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a thread takes jobs
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // the running thread, or the last finished one
};

}  // namespace orv
