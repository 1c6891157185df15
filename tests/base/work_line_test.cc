// A work line runs its jobs one at a time in posting order, bounds the
// waiting ones, and Close lets the queued jobs finish and joins its thread.
#include "base/work_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace orv {
namespace {

TEST(WorkLine, RunsJobsOneAtATimeInPostingOrder) {
  WorkLine line;
  Mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(line.Post([&, i] {
      if (running.fetch_add(1) != 0) overlap.fetch_add(1);
      {
        MutexLock lock(mu);
        order.push_back(i);
      }
      running.fetch_sub(1);
    }),
              WorkLine::Posted::kQueued);
  }
  line.WaitIdle();
  EXPECT_EQ(overlap.load(), 0);
  MutexLock lock(mu);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkLine, BoundsTheWaitingJobsAndCloseDrainsThem) {
  WorkLine line(2);
  Mutex mu;
  CondVar cv;
  bool started = false, release = false;
  std::atomic<int> done{0};
  ASSERT_EQ(line.Post([&] {
    MutexLock lock(mu);
    started = true;
    cv.NotifyAll();
    cv.Wait(lock, [&]() REQUIRES(mu) { return release; });
    done.fetch_add(1);
  }),
            WorkLine::Posted::kQueued);
  {
    MutexLock lock(mu);
    cv.Wait(lock, [&]() REQUIRES(mu) { return started; });
  }
  // The running job does not count: two more wait, the third is refused.
  EXPECT_EQ(line.Post([&] { done.fetch_add(1); }), WorkLine::Posted::kQueued);
  EXPECT_EQ(line.Post([&] { done.fetch_add(1); }), WorkLine::Posted::kQueued);
  EXPECT_EQ(line.Post([&] { done.fetch_add(1); }), WorkLine::Posted::kFull);
  EXPECT_EQ(line.waiting(), 2u);

  std::thread closer([&] { line.Close(); });
  // Once Close has begun nothing more is taken.
  while (line.Post([] {}) != WorkLine::Posted::kClosed) std::this_thread::yield();
  {
    MutexLock lock(mu);
    release = true;
    cv.NotifyAll();
  }
  closer.join();
  EXPECT_EQ(done.load(), 3);
}

TEST(WorkLine, AnIdleLineStartsAgain) {
  WorkLine line;
  std::atomic<int> n{0};
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(line.Post([&] { n.fetch_add(1); }), WorkLine::Posted::kQueued);
    line.WaitIdle();
  }
  EXPECT_EQ(n.load(), 3);
}

}  // namespace
}  // namespace orv
