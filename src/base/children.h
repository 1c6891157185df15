// The one routine that starts a child process (children.cc), and the record
// of the children that still run (live_children.cc). Used by spawn.cc; the
// public face is spawn.h.
//
// Every child starts in a process group of its own, with stdin, stdout and
// stderr from the three given descriptors and no other descriptor of ours,
// the signal mask empty, the signals a server catches or ignores back at
// their defaults, and SIGKILL as its parent-death signal; when asked, as the
// first process of new user and PID namespaces (clone instead of vfork;
// without unprivileged namespaces, once logged, as before), and confined
// (sandbox.h) before exec.
//
// Threads: children are forked by one long-lived thread, because the kernel
// sends the parent-death signal when the forking *thread* ends, not the
// process: a child started by a room's thread must not die with that thread.
// Callers hand it a prepared request and wait for its answer. The record of
// live children has its own lock, held only around map updates and kill(2).
#pragma once

#include "base/error.h"
#include "base/spawn.h"

namespace orv {

// Descriptors in the parent that become the child's 0, 1 and 2 (the same
// one may be given twice). They are not closed here.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts opts.argv (opts.dir, opts.env, opts.extra_env; argv[0] looked up on
// the server's PATH when it has no slash) and records it as live. Fails with
// "chdir <dir>: <reason>" or "exec <argv0>: <reason>".
Result<int> StartChild(const SpawnOptions& opts, ChildStdio stdio);

// The record of live children (live_children.cc), which TerminateAllChildren
// and LiveChildren read: StartChild records each child it started, whoever
// reaped one forgets it.
void RecordChild(int pid);
void ForgetChild(int pid);

// Makes this process the reaper of its descendants whose parents end (a
// child subreaper), so that TerminateAllChildren can find the ones that
// left their process group; once, when the first child starts.
void AdoptOrphans();
// Reaps the adopted descendants that have ended. Run by the forking thread
// before each start and whenever a child ends (SIGCHLD), so that none stays
// a zombie.
void ReapAdopted();

}  // namespace orv
