/*
 * Parks a request's thread until another thread delivers the user's answer or the request's
 * context is cancelled. Both public waits go through waitAnswer, which opens the gate, announces
 * and sleeps on cv_; Answer fills answer_ and wakes it. The two sides meet only in open_, subject_
 * and answer_ under mu_, and there is one slot of each, so a gate serves a single wait at a time.
 */
#include "room/approval.h"

#include "base/text.h"

namespace orv::room {

std::optional<ApprovalAnswer> ApprovalGate::waitAnswer(const Context& ctx,
                                                       ApprovalAnswer::Subject subject,
                                                       const std::function<void()>& announce) {
  // A stop closes the gate at once: an answer after it is refused. The
  // callback is in place before the gate opens, and the gate opens only if
  // the request is still running, so no stop can slip in between.
  CancelCallback wake(ctx, [this] {
    MutexLock lock(mu_);
    open_ = false;
    cv_.NotifyAll();
  });
  {
    MutexLock lock(mu_);
    answer_.reset();
    if (ctx.Cancelled()) {
      open_ = false;
      return std::nullopt;
    }
    open_ = true;
    subject_ = subject;
  }
  // Runs without mu_, so an announce that leads straight to Answer does not deadlock. An answer
  // that comes before the wait below stays in answer_, where the predicate finds it at once.
  if (announce) announce();
  std::optional<ApprovalAnswer> answer;
  {
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return answer_.has_value() || ctx.Cancelled(); });
    answer = std::move(answer_);
    answer_.reset();
    open_ = false;
  }
  // A stop wins over an answer that arrived just before it: the answer taken above is dropped.
  if (ctx.Cancelled()) return std::nullopt;
  return answer;
}

ApprovalDecision ApprovalGate::Wait(const Context& ctx, const Assignments& proposed,
                                    const std::function<void()>& announce) {
  std::optional<ApprovalAnswer> answer = waitAnswer(ctx, ApprovalAnswer::kAssignments, announce);
  ApprovalDecision d;
  if (!answer || ctx.Cancelled()) return d;
  if (answer->reject) {
    d.kind = ApprovalDecision::kRejected;
    d.comment = std::string(Trim(answer->comment));
    return d;
  }
  d.kind = ApprovalDecision::kApproved;
  // A proposed member missing from the list gets no task, and one listed twice keeps the later
  // text.
  for (const auto& [member, task] : answer->approved) {
    auto it = proposed.find(member);
    if (it == proposed.end()) continue;  // only what was proposed may run
    std::string_view text = Trim(task);
    // A blank text means "as proposed": with "write tests" proposed, "  " runs "write tests",
    // while " fix docs " runs "fix docs".
    d.approved[member] = text.empty() ? it->second : std::string(text);
  }
  return d;
}

CommandDecision ApprovalGate::WaitCommand(const Context& ctx,
                                          const std::function<void()>& announce) {
  std::optional<ApprovalAnswer> answer = waitAnswer(ctx, ApprovalAnswer::kCommand, announce);
  CommandDecision d;
  if (!answer) return d;
  if (answer->reject) {
    d.kind = CommandDecision::kRefused;
    d.reason = std::string(Trim(answer->comment));
  } else {
    d.kind = answer->runAll ? CommandDecision::kRunAll : CommandDecision::kRun;
  }
  return d;
}

Status ApprovalGate::Answer(ApprovalAnswer answer) {
  MutexLock lock(mu_);
  // A filled answer_ refuses a second answer, so the first of two clients wins even before the
  // waiter wakes.
  if (!open_ || answer_ || subject_ != answer.subject)
    return Fail(answer.subject == ApprovalAnswer::kCommand ? "no command waits for approval"
                                                           : "no assignments wait for approval",
                ErrorCode::kNotFound);
  answer_ = std::move(answer);
  cv_.NotifyAll();
  return {};
}

}  // namespace orv::room
