// The registry of per-directory memory locks.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "agent/agent.h"

namespace orv::agent {

Mutex& MemoryLockFor(const std::filesystem::path& agentDir) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(agentDir, ec);
  if (ec) key = agentDir;
  key = key.lexically_normal();
  // A trailing separator names the same directory.
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path())
    key = key.parent_path();

  // Never destroyed, so detached background threads may still lock at exit.
  static auto* registryMu = new Mutex;  // guards *locks
  // Entries are never removed: one small mutex per agent directory ever used.
  static auto* locks = new std::map<std::string, std::unique_ptr<Mutex>>;
  MutexLock lock(*registryMu);
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

}  // namespace orv::agent
