// Dispatch of a user message: direct assignments, a member conversation,
// or the master's loop.

#include "base/log.h"
#include "base/text.h"
#include "room/conversation_budget.h"
#include "room/documents.h"
#include "room/master_loop.h"
#include "room/member_runner.h"
#include "room/output_routing.h"
#include "room/prompts.h"
#include "room/room.h"
#include "room/turn.h"
#include "room/utils.h"
#include "trace/span.h"

namespace orv::room {
namespace {

constexpr std::string_view kDirectConversationNote =
    "\n\n你现在在与用户直接对话。请正常回复用户的问题，不要重复执行之前的任务。";

}  // namespace

Status Room::runRequest(const Context& ctx, const std::string& userName, const std::string& userMsg,
                        int64_t queuedMs) {
  if (closed()) return Fail("room was deleted");
  AppendHistory("user", userName, userMsg);
  int64_t groupID = 0;
  if (WriteScope open{*this}; open && store_) {
    store::Message m;
    m.RoomID = config_.Name;
    m.Agent = userName;
    m.Role = "user";
    m.Content = userMsg;
    m.PartType = "text";
    auto id = store_->InsertMessage(m);
    if (!id) {
      // A message that cannot be kept is not answered: its reply would be
      // shown and then lost with a reload.
      Logf("[room %s] 用户消息未保存: %s", config_.Name.c_str(), id.error().message().c_str());
      emitError("消息未处理: 无法保存消息: " + id.error().message());
      return Fail(Error::Wrap("store the message", std::move(id).error()));
    }
    groupID = *id;
  }
  // The request's timeline, from the moment it was queued; its spans are
  // stored like the room's rows (not once the room is deleted).
  trace::Request timeline(store_, config_.Name, groupID, userName, queuedMs,
                          [this](const std::function<void()>& write) {
                            if (WriteScope open{*this}) write();
                          });

  // The request's own context, cancelled by Stop and by the caller's; the
  // spend starts at 0 against the limit of now.
  Turn turn(*this, ctx, groupID, settings().tokenBudget);
  {
    MutexLock lock(turnMu_);
    running_ = &turn;
  }
  if (shuttingDown_.load()) turn.ShutDown();  // a shutdown that came first
  // Template files that can never be saved are named once, at the room's
  // first request, in its group.
  if (std::string notice = project_->takeUnsavableNotice(); !notice.empty())
    emit(AgentMessage("system", "master", std::move(notice)));
  Status st = serve(turn, userName, userMsg);
  if (turn.calls().limitReached()) {
    timeline.SetStatus("limit");
  } else if (turn.ctx().Cancelled()) {
    timeline.SetStatus("stopped");
  }
  // Replies cut off (a broken stream, a shutdown) were stored as far as they
  // came; a notice still waiting follows them, in the request's group.
  turn.calls().noticeAllCutOffs();
  // Replies the user stopped are stored as far as they came, each followed
  // by its notice, for the room's display only: nothing acted on them, and
  // neither the master's conversation nor the history holds them.
  for (auto& [name, text] : turn.calls().takeStopped()) {
    storeMessage(name, master_ && name == master_->name() ? "master" : "member", text);
    emitError(name + " 的回复已停止");
  }
  {
    MutexLock lock(turnMu_);
    running_ = nullptr;
  }
  return st;
}

Status Room::serve(Turn& turn, const std::string& userName, const std::string& userMsg) {
  const Context& rctx = turn.ctx();
  Assignments mentions =
      parseUserMentions(userMsg, [this](const std::string& n) { return members_.contains(n); });
  if (mentions.size() == 1 && isConversational(mentions.begin()->second)) {
    convo_.setLastActiveMember(mentions.begin()->first);
    return handleMemberConversation(turn, userName, mentions.begin()->second);
  }
  if (!mentions.empty()) return handleDirectAssign(turn, mentions);

  if (convo_.mode() == "build" && !convo_.lastActiveMember().empty())
    return handleMemberConversation(turn, userName, userMsg);

  setStatus(kStatusThinking, "", "");

  std::string skillXML = skill::ToXML(skillMeta_);
  std::string context = (user_ ? user_->BuildUserXML() : std::string()) + "\n\n" + buildTeamXML() +
                        "\n\n" + room::buildSkillSummary(skillMeta_);
  if (!systemRules_.empty()) context = systemRules_ + "\n\n" + context;
  if (std::string block = project().buildProjectContext(master_->name()); !block.empty())
    context += "\n\n" + block;
  std::string systemPrompt = master_->BuildSystemPrompt(context) + "\n\n当前用户：" + userName +
                             "\n当前模式：" + convo_.mode();

  std::vector<llm::ChatMessage> masterMsgs =
      convo_.beginRequest(systemPrompt, userMsg, kMasterTokenBudget);

  MasterLoop(*this, turn, masterMsgs, skillXML).Run(rctx);

  setStatus(kStatusPending, "", "");
  queueMasterMemory(userMsg, std::move(masterMsgs));
  return {};
}

Status Room::handleDirectAssign(Turn& turn, const Assignments& assignments) {
  const Context& ctx = turn.ctx();
  std::string skillXML = skill::ToXML(skillMeta_);
  SharedBoard board;
  MemberRunner runner(*this, turn);
  // The results reach the user as the members' own messages; nothing reviews them.
  (void)runner.Run(ctx, assignments, board, skillXML);
  runner.Challenge(ctx, board, skillXML);
  setStatus(kStatusPending, "", "");
  return {};
}

Status Room::handleMemberConversation(Turn& turn, const std::string& userName,
                                      const std::string& userMsg) {
  const Context& ctx = turn.ctx();
  const std::string name = convo_.lastActiveMember();
  auto it = members_.find(name);
  if (it == members_.end()) return Fail("member " + name + " not found");
  agent::Agent& member = *it->second;
  Logf("[room %s] 用户与 %s 对话", config_.Name.c_str(), name.c_str());
  setStatus(kStatusWorking, member.name(), "");

  std::vector<llm::ChatMessage> convo = convo_.memberConvo(name);
  if (convo.empty()) {
    std::string context = buildTeamXML();
    if (!systemRules_.empty()) context = systemRules_ + "\n\n" + context;
    if (std::string ws = workspace().PromptBlock(); !ws.empty()) context += "\n\n" + ws;
    convo.push_back(llm::NewMsg(
        "system", member.BuildSystemPrompt(context) + std::string(kDirectConversationNote)));
  }
  convo.push_back(llm::NewMsg("user", userMsg));
  // A long direct conversation is kept within the model's context like the
  // master's.
  convo = compressMessages(std::move(convo), kMasterTokenBudget);

  auto result = turn.calls().Chat(
      ctx, member, name, convo,
      [&](std::string_view token) {
        Event e = AgentMessage(name, "member", std::string(token));
        e.Streaming = true;
        emit(std::move(e));
      },
      "member chat error");
  if (!result) {
    convo_.setMemberConvo(name, std::move(convo));  // the question stays, without an answer
    setStatus(kStatusPending, "", "");
    return Fail(std::move(result).error());
  }
  const std::string reply = std::move(*result);
  emit(AgentMessage(name, "member", ""));
  convo.push_back(llm::NewMsg("assistant", reply));
  convo_.setMemberConvo(name, std::move(convo));
  AppendHistory("member", name, reply);
  if (!Trim(reply).empty()) storeMessage(name, "member", reply);
  turn.calls().noticeCutOff(name);

  // The reply was stored just above: its chat line is shown but not stored again.
  auto [file, saved] = saveAgentOutput(*this, name, reply, "", /*storeChatLine=*/false);
  if (saved || isDocument(reply)) convo_.setLastActiveMember("");
  setStatus(kStatusPending, "", "");
  return {};
}

}  // namespace orv::room
