// Confinement of the commands that models write: what a child may read and
// write, applied by the one start routine (children.cc) between fork and
// exec. Landlock where the kernel offers it (no privilege needed); else
// bubblewrap when it is installed; else nothing, which the log and the
// clients are told.
//
// ORVANTA_SANDBOX chooses: unset or "on" confines the file system,
// "strict" also forbids TCP (connect and bind), "off" confines nothing.
// ORVANTA_SANDBOX_SIMULATE (for tests) pretends the machine lacks a means:
// "no-landlock" or "no-landlock,no-bwrap".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv {

enum class SandboxMode { kOn, kStrict, kOff };
enum class SandboxKind { kLandlock, kBubblewrap, kNone };

// What a confined child may reach. Paths that do not exist are left out.
struct Confinement {
  std::vector<std::filesystem::path> read;   // read and run, below each folder (or the file)
  std::vector<std::filesystem::path> write;  // anything, below each folder
  bool deny_tcp = false;
};

// How this server confines commands; read once, on first use.
struct SandboxInfo {
  SandboxMode mode = SandboxMode::kOn;
  SandboxKind kind = SandboxKind::kNone;
  int landlock_abi = 0;  // 0 without Landlock
  std::string bwrap;     // the program, with kBubblewrap
  // For the log and the clients: what is not confined as asked; empty when
  // everything is.
  std::string warning;
};
const SandboxInfo& Sandbox();

// Writes how commands are confined to the log (a warning when they are not);
// for start-up.
void LogSandbox();

// The system that every confined command may read: /usr, /bin, /lib*, /etc,
// /opt, /proc (another process's private files stay closed: Landlock allows
// no ptrace beyond the command's own domain), /dev/null, /dev/zero,
// /dev/random, /dev/urandom and /dev/tty.
std::vector<std::filesystem::path> SystemReadPaths();

// A Landlock ruleset for `c` at ABI `abi` (the caller closes it after the
// start). Fails when the kernel refuses it.
Result<int> LandlockRuleset(const Confinement& c, int abi);
// In the child after fork: no new privileges, then the ruleset. System
// calls only; 0, or the errno of the failing call.
int EnterLandlock(int ruleset);

// The command line that runs `argv` under bubblewrap with `c`, in `dir`.
std::vector<std::string> BubblewrapArgv(const std::string& bwrap, const Confinement& c,
                                        const std::filesystem::path& dir,
                                        const std::vector<std::string>& argv);

}  // namespace orv
