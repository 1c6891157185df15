// Child processes with a working directory, an extended environment and the
// combined output of stdout and stderr, bounded by a deadline or a context;
// and long-lived children that talk through pipes to their stdin and stdout.
//
// Every child runs in a process group of its own, receives no descriptor of
// the server but its stdin, stdout and stderr, and is killed (SIGKILL) when
// the server dies. The live children are recorded so that shutdown can end
// them all (TerminateAllChildren). A child may be confined and given a PID
// namespace of its own (SpawnOptions::confine, own_pid_namespace).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sandbox.h"

namespace orv {

struct SpawnOptions {
  // argv[0] is looked up on PATH when it contains no slash.
  std::vector<std::string> argv;
  // Working directory; empty keeps the current one.
  std::filesystem::path dir;
  // The child's environment as "K=V" entries; unset: the server's own.
  std::optional<std::vector<std::string>> env;
  // "K=V" entries added to (and overriding) that environment.
  std::vector<std::string> extra_env;
  // 0 means no deadline.
  std::chrono::milliseconds timeout{0};
  // When cancelled, the child's process group is killed.
  const Context* ctx = nullptr;
  // Bytes of output kept; 0 keeps everything. The rest is read and dropped.
  size_t output_limit = 0;
  // When set, each piece of output is handed to it as soon as it is read,
  // on the calling thread, and nothing is kept in SpawnResult::output.
  std::function<void(std::string_view)> on_output;
  // When set (and ORVANTA_SANDBOX is not "off"), Spawn confines the child to
  // it (sandbox.h) and gives it a private TMPDIR that it may write, removed
  // when the child has ended.
  std::optional<Confinement> confine;
  // Runs the child as the first process of a PID namespace of its own (in a
  // user namespace of its own, the same user inside), where the machine
  // allows unprivileged namespaces: every descendant, also one that left
  // the child's process group, ends when the child ends or the server dies.
  bool own_pid_namespace = false;
};

struct SpawnResult {
  std::string output;      // stdout and stderr through one pipe, in write order
  int exit_code = 0;       // the exit status; -1 when a signal ended the child
  bool timed_out = false;  // killed at the deadline
  bool cancelled = false;  // killed because the context was cancelled
  int term_signal = 0;     // the signal that ended the child, 0 when it exited
};

// Runs argv in its own process group with stdin from /dev/null and waits for
// it. A non-zero exit status is not an error; a working directory that cannot
// be entered ("chdir <dir>: <reason>") or a program that cannot be started is.
// At the deadline or on cancellation the whole group is killed.
Result<SpawnResult> Spawn(const SpawnOptions& opts);

// A running child with pipes to its stdin, stdout and stderr. The parent
// ends are non-blocking and close-on-exec, so no other child inherits them;
// the caller owns and closes them.
struct PipedChild {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How a child ended.
struct ChildExit {
  int exit_code = 0;    // -1 when a signal ended it
  int term_signal = 0;  // 0 when it exited
};

// Starts argv (with opts.dir, opts.env and opts.extra_env; the other options are not
// used) in its own process group. Fails like Spawn for a working directory
// that cannot be entered or a program that cannot be started.
Result<PipedChild> StartPiped(const SpawnOptions& opts);

// Sends `sig` to the child's whole process group.
void SignalGroup(int pid, int sig);

// Reaps the child, waiting at most `timeout` (0: as long as it takes).
// Nothing when it is still running at the deadline.
std::optional<ChildExit> WaitChildFor(int pid, std::chrono::milliseconds timeout);

// Ends every live child started here: SIGTERM to each one's process group,
// SIGKILL to the groups after `grace` (or at once when all ended), then a
// short wait for their owners to reap them. For shutdown; safe to call with
// none running. A child started while it runs is not waited for.
void TerminateAllChildren(std::chrono::milliseconds grace);

// The process ids of the children started here and not yet reaped.
std::vector<int> LiveChildren();

// "exit status 3" or "signal: killed".
std::string ExitText(const ChildExit& e);

}  // namespace orv
