// The approval step: in build mode with approve_assignments set, the
// master's assignments wait for the user, who approves all or some of them
// (possibly with edited task texts) or rejects them with a comment. With
// approve_commands set, each skill command waits at the same gate: the user
// runs it, refuses it with a reason, or runs it and the request's others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "room/types.h"

namespace orv::room {

// What the user sent back.
struct ApprovalAnswer {
  bool reject = false;
  std::string comment;  // with a rejection
  // The approved tasks (member, task text as approved), in any order.
  std::vector<std::pair<std::string, std::string>> approved;
  // What the answer is about: the assignments, or the command that waits.
  enum Subject { kAssignments, kCommand };
  Subject subject = kAssignments;
  bool runAll = false;  // a command: this one and the rest of the request's
};

// How a command's wait ended.
struct CommandDecision {
  enum Kind { kRun, kRunAll, kRefused, kCancelled };
  Kind kind = kCancelled;
  std::string reason;  // kRefused
};

// How the wait ended.
struct ApprovalDecision {
  enum Kind { kApproved, kRejected, kCancelled };
  Kind kind = kCancelled;
  Assignments approved;  // kApproved: only proposed members, texts as approved
  std::string comment;   // kRejected
};

// One request's wait for an answer. A restart forgets it: it lives in memory.
class ApprovalGate {
 public:
  // Opens the wait, runs `announce` (which tells the clients; an answer may
  // arrive from then on), and waits until an answer arrives or ctx is
  // cancelled (Stop).
  ApprovalDecision Wait(const Context& ctx, const Assignments& proposed,
                        const std::function<void()>& announce) EXCLUDES(mu_);
  // The same for one command; one wait at a time.
  CommandDecision WaitCommand(const Context& ctx, const std::function<void()>& announce)
      EXCLUDES(mu_);
  // Hands an answer to the waiting request; an error when none waits for
  // an answer of its subject.
  Status Answer(ApprovalAnswer answer) EXCLUDES(mu_);

 private:
  // Opens the gate for `subject`, announces, waits; nothing when cancelled.
  std::optional<ApprovalAnswer> waitAnswer(const Context& ctx, ApprovalAnswer::Subject subject,
                                           const std::function<void()>& announce) EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  ApprovalAnswer::Subject subject_ GUARDED_BY(mu_) = ApprovalAnswer::kAssignments;
  std::optional<ApprovalAnswer> answer_ GUARDED_BY(mu_);
};

}  // namespace orv::room
