// The record of the children started here and not yet reaped, and the
// shutdown that ends them all.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/children.h"
#include "base/fs.h"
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

// A process this one adopted (see AdoptOrphans): its id and whether it has
// ended and waits to be reaped.
struct Adopted {
  int pid;
  bool zombie;
};

// The adopted processes that no owner waits for: children of ours that we
// did not start, in a process group other than ours (which is where
// std::system and the like would put theirs).
// The ids of this process's children: from each thread's "children" list
// where the kernel offers it (a few small reads), else every process in
// /proc (checked for its parent below).
std::vector<long> childCandidates() {
  std::vector<long> out;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* t = ::readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      auto list =
          ReadFileLimited(std::string("/proc/self/task/") + t->d_name + "/children", 1 << 20);
      if (!list) continue;
      listed = true;
      const char* p = list->c_str();
      char* end = nullptr;
      for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p, &end, 10)) {
        out.push_back(pid);
        p = end;
      }
    }
    ::closedir(tasks);
  }
  if (listed) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid > 0 && *end == '\0') out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

std::vector<Adopted> adopted() {
  std::vector<Adopted> out;
  const pid_t self = ::getpid(), ownGroup = ::getpgrp();
  for (long pid : childCandidates()) {
    auto stat = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) continue;
    size_t paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size()) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + paren + 2, "%c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (ppid != self || pgrp == ownGroup) continue;
    {
      MutexLock lock(live().mu);
      if (live().pids.contains(static_cast<int>(pid))) continue;
    }
    out.push_back({static_cast<int>(pid), state == 'Z'});
  }
  return out;
}

}  // namespace

// Without it (an old kernel) orphans go to init as before: nothing to handle.
void AdoptOrphans() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void ReapAdopted() {
  for (const auto& a : adopted())
    if (a.zombie) (void)::waitpid(a.pid, nullptr, WNOHANG);  // reaped, or another reaper was first
}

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
  if (!pids.empty()) {
    waitEnded(pids, grace);
    // The whole group, even when its leader is gone: its descendants may not be.
    pids = signalAll(SIGKILL);
    waitEnded(pids, std::chrono::seconds(1));
  }
  // Descendants that left their group (a session of their own) come to us
  // when their parents end: kill them and their groups, reap them, until
  // none is left.
  for (auto deadline = Clock::now() + std::chrono::seconds(1);;) {
    auto orphans = adopted();
    if (orphans.empty() || Clock::now() >= deadline) break;
    for (const auto& a : orphans) {
      if (a.zombie) {
        (void)::waitpid(a.pid, nullptr, WNOHANG);  // reaped, or another reaper was first
        continue;
      }
      if (::getpgid(a.pid) == a.pid) ::kill(-a.pid, SIGKILL);
      ::kill(a.pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pids.empty()) return;
  // Reaping is left to each child's owner; wait briefly for them to do it.
  MutexLock lock(live().mu);
  live().changed.WaitFor(lock, std::chrono::milliseconds(500),
                         [&]() REQUIRES(live().mu) { return live().pids.empty(); });
}

}  // namespace orv
