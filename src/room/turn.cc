/*
 * Binds together the cancellation, token spending and user approvals of a single request. Model
 * calls report back through callbacks that turn usage, failures and the token limit into room
 * events. Assignments and commands both wait on approval_, publish their question from inside that
 * wait and then act on the decision. Commands queue on commandAsking_ first, since several members
 * may want one at once. Cancelling ctx_ ends the queueing as well as the waiting.
 */
#include "room/turn.h"

#include "base/log.h"
#include "room/parts.h"
#include "trace/span.h"

namespace orv::room {

// Delegates so that the context and the cancel function from one WithCancel call can be moved into
// two separate members.
Turn::Turn(RoomParts& room, const Context& parent, int64_t groupID, int64_t limit)
    : Turn(room, parent, groupID, limit, Context::WithCancel()) {}

// Members are initialised in the order the class declares them, so cancel_ must stay declared
// before follow_, which uses it. The callbacks given to calls_ capture this, so a Turn has to stay
// at one address; its deleted copy constructor sees to that.
Turn::Turn(RoomParts& room, const Context& parent, int64_t groupID, int64_t limit,
           std::pair<Context, std::function<void()>> own)
    : room_(room),
      ctx_(std::move(own.first)),
      cancel_(std::move(own.second)),
      follow_(parent, cancel_),
      groupID_(groupID),
      calls_(
          room.config().Name,
          [this](std::string_view agent, const llm::Usage& usage) {
            room_.emitUsage(agent, usage, &calls_);
          },
          [this](std::string_view agent, std::string_view, const Error& error) {
            // Reaching the limit is not shown as a model failure. Several calls may run into it,
            // and stopForLimit reduces them to one notice.
            if (error.Is(ErrorCode::kLimit)) {
              (void)stopForLimit();  // it shows the notice; the answer is for loops that stop
            } else {
              room_.emitModelFailure(agent, error);
            }
          },
          [this](Event e) { room_.emit(std::move(e)); }) {
  calls_.BeginRequest(limit);
}

void Turn::ShutDown() {
  // Must come before Cancel, so that calls already know about the shutdown when the cancellation
  // cuts them off and keep their partial text.
  calls_.Shutdown();
  Cancel();
}

bool Turn::stopForLimit() {
  if (!calls_.limitReached()) return false;
  // Only the caller that flips the flag goes on to publish the notice; later callers still get
  // true and stop.
  if (limitNoticed_.exchange(true)) return true;
  // Read once, so the log line, the message and the event fields all show the same figures.
  const long long spent = calls_.spent(), limit = calls_.limit();
  Logf("[room %s] token limit reached: %lld of %lld", room_.config().Name.c_str(), spent, limit);
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = "system";
  e.Role = "master";
  e.Content = Sprintf("本次请求已达到 token 上限：已用 %lld tokens，上限 %lld tokens。请求已停止。",
                      spent, limit);
  e.RequestTokens = spent;
  e.TokenBudget = limit;
  room_.emit(std::move(e));
  return true;
}

ApprovalDecision Turn::awaitApproval(const Assignments& proposed) {
  const std::string masterName = room_.master() ? room_.master()->name() : std::string();
  trace::Span span("approval", "wait", masterName);
  // The gate is open before the clients hear of it, so no answer is lost.
  ApprovalDecision d = approval_.Wait(ctx_, proposed, [&] {
    Event e;
    e.Type = event::kApprovalRequest;
    e.Agent = masterName;
    for (const auto& [member, task] : proposed) e.Proposed.push_back({member, task});
    room_.emit(std::move(e));
    room_.setStatus(kStatusWaiting, masterName, "等待用户审批任务分配");
  });
  const char* how = d.kind == ApprovalDecision::kApproved   ? "approved"
                    : d.kind == ApprovalDecision::kRejected ? "rejected"
                                                            : "cancelled";
  span.Set("decision", how);
  if (d.kind == ApprovalDecision::kCancelled) span.SetStatus("stopped");
  Logf("[room %s] assignments %s (%d of %d approved)", room_.config().Name.c_str(), how,
       static_cast<int>(d.approved.size()), static_cast<int>(proposed.size()));
  // The decision joins the conversation: what was proposed, what was
  // approved as edited, or the rejection's comment. A stop says nothing.
  if (d.kind != ApprovalDecision::kCancelled) {
    Event e;
    e.Type = event::kApprovalDecision;
    e.Agent = masterName;
    e.Action = how;
    for (const auto& [member, task] : proposed) e.Proposed.push_back({member, task});
    for (const auto& [member, task] : d.approved) e.Approved.push_back({member, task});
    e.Content = d.comment;
    room_.emit(std::move(e));
  }
  return d;
}

CommandDecision Turn::awaitCommand(const std::string& agent, const std::string& tool,
                                   const std::string& command) {
  // Wait for the gate, in turn with the other members' commands.
  {
    // Cancelling does not wake a condition variable by itself. Taking the mutex before notifying
    // keeps a cancellation from slipping in between a waiter's check and its sleep. This object is
    // built before the lock below and so outlives it, which matters because the callback needs the
    // same mutex.
    CancelCallback wake(ctx_, [this] {
      MutexLock lock(commandMu_);
      commandCv_.NotifyAll();
    });
    MutexLock lock(commandMu_);
    commandCv_.Wait(lock, [&]() REQUIRES(commandMu_) {
      return !commandAsking_ || runAllCommands_ || ctx_.Cancelled();
    });
    // Tested before the run-all flag, so a stopped request does not let queued commands through.
    if (ctx_.Cancelled()) return {};
    if (runAllCommands_) return {CommandDecision::kRunAll, {}};
    // A flag holds the place in the queue, not the mutex, which is free again while the user
    // thinks.
    commandAsking_ = true;
  }
  trace::Span span("approval", "command", agent);
  CommandDecision d = approval_.WaitCommand(ctx_, [&] {
    Event e;
    e.Type = event::kCommandApproval;
    e.Agent = agent;
    e.Action = tool;
    e.Content = command;
    e.NoStore = true;
    room_.emit(std::move(e));
    room_.setStatus(kStatusWaiting, agent, "等待用户批准命令");
  });
  const char* how = d.kind == CommandDecision::kRun       ? "run"
                    : d.kind == CommandDecision::kRunAll  ? "run_all"
                    : d.kind == CommandDecision::kRefused ? "refused"
                                                          : "stopped";
  span.Set("decision", how);
  if (d.kind == CommandDecision::kCancelled) span.SetStatus("stopped");
  Logf("[room %s] command of %s %s", room_.config().Name.c_str(), agent.c_str(), how);
  Event e;
  e.Type = event::kCommandDecision;
  e.Agent = agent;
  e.Action = how;
  e.Content = d.reason;
  e.NoStore = true;
  room_.emit(std::move(e));
  if (d.kind != CommandDecision::kCancelled) room_.setStatus(kStatusWorking, agent, tool);
  {
    // Done after the decision was emitted, so the next member's question cannot appear before it.
    // Both flags change under one lock: if A is answered with "run all" while B queues, B wakes to
    // find runAllCommands_ set and returns without asking. All waiters are notified because all of
    // them may then proceed.
    MutexLock lock(commandMu_);
    commandAsking_ = false;
    if (d.kind == CommandDecision::kRunAll) runAllCommands_ = true;
    commandCv_.NotifyAll();
  }
  return d;
}

}  // namespace orv::room
