/*
 * Drives one request by calling the master's model, running the members it assigns work to and
 * feeding their results back as the next user message. Run repeats Iterate until it returns false
 * or the cap is reached. Within an iteration the strategy first records the reply, then prunes the
 * parsed assignments, and at the end decides whether another round follows. The conversation in
 * msgs_ belongs to the caller and is changed in place; each user message added here is also
 * appended to the room's master history, so the two must be kept in step.
 */
#include "room/master_loop.h"

#include "base/log.h"
#include "room/conversation_budget.h"
#include "room/member_runner.h"
#include "room/parts.h"
#include "room/turn.h"
#include "room/utils.h"
#include "trace/span.h"

namespace orv::room {
namespace {

constexpr int kMaxMasterIterations = 12;

constexpr std::string_view kPlanModeNotice =
    "当前是 Plan 模式，无法执行任务。请切换到 Build 模式后发送消息开始执行。";
constexpr std::string_view kRejectedHead = "用户没有批准这些任务分配，意见如下：\n";
constexpr std::string_view kRejectedWithoutComment = "用户没有批准这些任务分配，请重新规划。";

}  // namespace

// room, turn and msgs are kept as references and must outlive the loop. The template is looked at
// only here, so one loop keeps one strategy.
MasterLoop::MasterLoop(RoomParts& room, Turn& turn, std::vector<llm::ChatMessage>& msgs,
                       std::string skillXML)
    : room_(room),
      turn_(turn),
      msgs_(msgs),
      skillXML_(std::move(skillXML)),
      strategy_(room.projectTemplate() ? NewTemplateStrategy(room, turn)
                                       : NewPlainStrategy(room, turn)) {}

MasterLoop::~MasterLoop() = default;

void MasterLoop::Run(const Context& ctx) {
  for (int iteration = 0; iteration < kMaxMasterIterations; ++iteration) {
    Logf("[room %s] master iteration %d, sending to LLM...", room_.config().Name.c_str(),
         iteration);
    if (!Iterate(ctx, iteration)) break;
  }
}

bool MasterLoop::Iterate(const Context& ctx, int iteration) {
  const std::shared_ptr<agent::Agent>& master = room_.master();
  if (!master || turn_.stopForLimit()) return false;
  const std::string masterName = master->name();
  trace::Span span("iteration", std::to_string(iteration + 1), masterName);
  strategy_->announceIteration(iteration);
  // The shortened conversation goes back into the caller's vector, so later iterations build on
  // it.
  msgs_ = compressMessages(std::move(msgs_), kMasterTokenBudget);

  auto result = turn_.calls().Call(
      ctx, *master, masterName, msgs_, {},
      [&](std::string_view token) {
        Event e = AgentMessage(masterName, "master", std::string(token));
        e.Streaming = true;
        room_.emit(std::move(e));
      },
      "master chat error");
  if (!result) {
    // Cancellation is tested first: a cancelled call counts as "stopped" even when its error is
    // kLimit.
    span.SetStatus(ctx.Cancelled()                        ? "stopped"
                   : result.error().Is(ErrorCode::kLimit) ? "limit"
                                                          : "failed",
                   result.error().message());
    return false;
  }
  const std::string reply = std::move(result->content);
  // Recorded before the assignments are looked at, so the reply stays in the conversation even
  // when plan mode or a cancelled approval ends the iteration below.
  strategy_->recordReply(ctx, msgs_, reply);
  turn_.calls().noticeCutOff(masterName);

  Assignments assignments;
  for (auto& [name, task] : parseAssignments(reply))
    if (room_.members().contains(name)) assignments.emplace(name, task);
  strategy_->filterAssignments(msgs_, assignments);

  bool membersRan = false;
  if (!assignments.empty()) {
    if (room_.conversation().mode() != "build") {
      room_.emit(AgentMessage(masterName, "master", std::string(kPlanModeNotice)));
      return false;
    }
    if (room_.settings().approveAssignments) {
      ApprovalDecision d = turn_.awaitApproval(assignments);
      if (d.kind == ApprovalDecision::kCancelled) return false;
      if (d.kind == ApprovalDecision::kRejected) {
        // The comment is the master's next user message of this request.
        std::string next = d.comment.empty() ? std::string(kRejectedWithoutComment)
                                             : std::string(kRejectedHead) + d.comment;
        msgs_.push_back(llm::NewMsg("user", next));
        room_.conversation().appendMasterHistory({llm::NewMsg("user", next)});
        room_.setStatus(kStatusThinking, masterName, "正在根据反馈重新规划...");
        // Goes straight to the next master call without finish(); the rejected plan still uses up
        // one of the twelve iterations.
        return true;
      }
      // The approved set may be empty; then no member runs and finish() decides with membersRan
      // false.
      assignments = std::move(d.approved);
    }
    // Tested again because tokens were spent on the master's call since the check at the top.
    if (turn_.stopForLimit()) return false;
  }
  if (!assignments.empty()) {
    strategy_->membersStarting(assignments);
    SharedBoard board;
    MemberRunner runner(room_, turn_);
    auto results = runner.Run(ctx, assignments, board, skillXML_);
    // Runs after the members so that the challengers see the board they filled; teamFeedback then
    // gets the board with both.
    runner.Challenge(ctx, board, skillXML_);
    room_.setStatus(kStatusThinking, masterName, "正在审阅成员结果...");
    std::string feedback = strategy_->teamFeedback(results, board);
    msgs_.push_back(llm::NewMsg("user", feedback));
    room_.conversation().appendMasterHistory({llm::NewMsg("user", feedback)});
    room_.updateTasks(msgs_);
    membersRan = true;
  }
  return strategy_->finish(ctx, msgs_, reply, membersRan);
}

}  // namespace orv::room
