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
  std::mutex mu;  // guards busy
  std::condition_variable done;
  std::set<std::string> busy;
};

CondenseRuns& condenseRuns() {
  static auto* runs = new CondenseRuns;
  return *runs;
}

}  // namespace

std::mutex& MemoryLockFor(const std::filesystem::path& agentDir) {
  std::string key = lockKey(agentDir);
  // Never destroyed, so detached background threads may still lock at exit.
  static auto* registryMu = new std::mutex;  // guards *locks
  // Entries are never removed: one small mutex per agent directory ever used.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lock(*registryMu);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

CondenseTurn::CondenseTurn(const std::filesystem::path& agentDir) : key_(lockKey(agentDir)) {
  CondenseRuns& runs = condenseRuns();
  std::unique_lock lock(runs.mu);
  runs.done.wait(lock, [&] { return !runs.busy.contains(key_); });
  runs.busy.insert(key_);
}

CondenseTurn::~CondenseTurn() {
  CondenseRuns& runs = condenseRuns();
  {
    std::lock_guard lock(runs.mu);
    runs.busy.erase(key_);
  }
  runs.done.notify_all();
}

}  // namespace orv::agent
