// A turn: everything that lives for one request of a room, made when the
// request reaches the head of the room's line and handed to the master
// loop and the member runner. Nothing of it is kept on the room.
//
// Threading: the turn lives on the thread of the room's request line. Its
// members' threads use calls(), stopForLimit() and the context; Stop,
// Shutdown and an approval answer reach it from other threads through
// Cancel, ShutDown and AnswerApproval while the room holds it registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "room/approval.h"
#include "room/model_calls.h"
#include "room/types.h"

namespace orv::room {

class RoomParts;

class Turn {
 public:
  // The request of `room` with its own context (cancelled by Cancel and by
  // the caller's `parent`), the id of its stored user message (0 without
  // one) and its token limit (0: none).
  Turn(RoomParts& room, const Context& parent, int64_t groupID, int64_t limit);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  const Context& ctx() const { return ctx_; }
  // Cancels the request (Stop): a pending approval and running calls end.
  void Cancel() const { cancel_(); }
  const std::function<void()>& cancelFunction() const { return cancel_; }
  // The server is going down: Cancel, and a reply cut off keeps its text.
  void ShutDown();

  // The id of the request's user message: the group of every row it stores.
  int64_t groupID() const { return groupID_; }

  // The request's model calls, with its spend against its limit.
  ModelCalls& calls() { return calls_; }
  // True when the request reached its token limit; the first time also
  // stores and shows the notice with the figures.
  bool stopForLimit();

  // The approval step of build mode: publishes the assignments, waits for
  // the user and returns the decision (approved tasks, or a rejection).
  ApprovalDecision awaitApproval(const Assignments& proposed);
  // The user's answer to the assignments (or the command) waiting; an error
  // when none waits.
  Status AnswerApproval(ApprovalAnswer answer) { return approval_.Answer(std::move(answer)); }

  // With approve_commands: skill command `command` of member `agent` (tool
  // `tool`) waits for the user's decision. Commands of parallel members ask
  // one after another; after "run all" none asks again in this request.
  CommandDecision awaitCommand(const std::string& agent, const std::string& tool,
                               const std::string& command) EXCLUDES(commandMu_);

  // Member → the phase it ran in during this request (the master loop's
  // thread only).
  std::map<std::string, int>& executedMembers() { return executed_; }

 private:
  Turn(RoomParts& room, const Context& parent, int64_t groupID, int64_t limit,
       std::pair<Context, std::function<void()>> own);

  RoomParts& room_;
  Context ctx_;
  std::function<void()> cancel_;
  CancelCallback follow_;  // the caller's cancellation reaches ctx_
  const int64_t groupID_;
  ModelCalls calls_;
  std::atomic<bool> limitNoticed_{false};
  ApprovalGate approval_;
  Mutex commandMu_;
  CondVar commandCv_;
  bool commandAsking_ GUARDED_BY(commandMu_) = false;  // a command waits at the gate
  bool runAllCommands_ GUARDED_BY(commandMu_) = false;
  std::map<std::string, int> executed_;
};

}  // namespace orv::room
