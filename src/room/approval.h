// The approval step: in build mode with approve_assignments set, the
// master's assignments wait for the user, who approves all or some of them
// (possibly with edited task texts) or rejects them with a comment.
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
  // Hands an answer to the waiting request; an error when none waits.
  Status Answer(ApprovalAnswer answer) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  std::optional<ApprovalAnswer> answer_ GUARDED_BY(mu_);
};

}  // namespace orv::room
