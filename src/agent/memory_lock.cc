// The process-wide, per-directory memory locks and condensing turns.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "agent/agent.h"

namespace orv::agent {

namespace {

// The absolute, normalised directory path, without a trailing separator.
std::string lockKey(const std::filesystem::path& agentDir) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(agentDir, ec);
  if (ec) key = agentDir;
  key = key.lexically_normal();
  // A trailing separator names the same directory.
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path())
    key = key.parent_path();
  return key.string();
}

// Directories with a condensing run under way, and the wait for one to end.
// Never destroyed, so detached background threads may still use them at exit.
struct CondenseRuns {
  Mutex mu;
  CondVar done;
  std::set<std::string> busy GUARDED_BY(mu);
};

CondenseRuns& condenseRuns() {
  static auto* runs = new CondenseRuns;
  return *runs;
}

}  // namespace

Mutex& MemoryLockFor(const std::filesystem::path& agentDir) {
  std::string key = lockKey(agentDir);
  // Never destroyed, so detached background threads may still lock at exit.
  static auto* registryMu = new Mutex;  // guards *locks
  // Entries are never removed: one small mutex per agent directory ever used.
  static auto* locks = new std::map<std::string, std::unique_ptr<Mutex>>;
  MutexLock lock(*registryMu);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

CondenseTurn::CondenseTurn(const std::filesystem::path& agentDir) : key_(lockKey(agentDir)) {
  CondenseRuns& runs = condenseRuns();
  MutexLock lock(runs.mu);
  runs.done.Wait(lock, [&]() REQUIRES(runs.mu) { return !runs.busy.contains(key_); });
  runs.busy.insert(key_);
}

CondenseTurn::~CondenseTurn() {
  CondenseRuns& runs = condenseRuns();
  {
    MutexLock lock(runs.mu);
    runs.busy.erase(key_);
  }
  runs.done.NotifyAll();
}

}  // namespace orv::agent
