// The record of the children started here and not yet reaped, and the
// shutdown that ends them all.
#include <signal.h>
#include <sys/wait.h>

#include <set>
#include <thread>

#include "base/children.h"
#include "base/mutex.h"

namespace orv {

namespace {

// The live children by process id (each its own group's id). A child is
// added by the forking thread before anyone learns its id and removed by
// its reaper.
struct LiveRecord {
  Mutex mu;
  CondVar changed;
  std::set<int> pids GUARDED_BY(mu);
};

LiveRecord& live() {
  static LiveRecord* l = new LiveRecord();  // never destroyed: reapers may run late
  return *l;
}

// True once `pid` has ended (a zombie, or already reaped), without reaping it.
bool ended(int pid) {
  siginfo_t info{};
  int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return r != 0 || info.si_pid == pid;
}

}  // namespace

void RecordChild(int pid) {
  MutexLock lock(live().mu);
  live().pids.insert(pid);
}

void ForgetChild(int pid) {
  MutexLock lock(live().mu);
  live().pids.erase(pid);
  live().changed.NotifyAll();
}

std::vector<int> LiveChildren() {
  MutexLock lock(live().mu);
  return {live().pids.begin(), live().pids.end()};
}

void TerminateAllChildren(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // Waits until every one of `pids` has ended or `limit` passed.
  auto waitEnded = [](const std::vector<int>& pids, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
      bool all = true;
      for (int pid : pids) all = all && ended(pid);
      if (all || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto signalAll = [](int sig) {
    // Under the lock: a reaped child's group id is not signalled after its
    // reaper forgot it.
    MutexLock lock(live().mu);
    for (int pid : live().pids) ::kill(-pid, sig);
    return std::vector<int>(live().pids.begin(), live().pids.end());
  };
  std::vector<int> pids = signalAll(SIGTERM);
  if (pids.empty()) return;
  waitEnded(pids, grace);
  // The whole group, even when its leader is gone: its descendants may not be.
  pids = signalAll(SIGKILL);
  waitEnded(pids, std::chrono::seconds(1));
  // Reaping is left to each child's owner; wait briefly for them to do it.
  MutexLock lock(live().mu);
  live().changed.WaitFor(lock, std::chrono::milliseconds(500),
                         [&]() REQUIRES(live().mu) { return live().pids.empty(); });
}

}  // namespace orv
