// Dispatch of a user message: direct assignments, a member conversation,
// or the master's loop.

#include "base/log.h"
#include "base/text.h"
#include "room/master_loop.h"
#include "room/memory.h"
#include "room/member_runner.h"
#include "room/prompts.h"
#include "room/output_routing.h"
#include "room/room.h"
#include "room/utils.h"
#include "room/documents.h"

namespace orv::room {
namespace {

constexpr int64_t kMasterTokenBudget = 120000;

constexpr std::string_view kDirectConversationNote =
    "\n\n你现在在与用户直接对话。请正常回复用户的问题，不要重复执行之前的任务。";

}  // namespace

// Requests of one room run one at a time, in arrival order.
class Room::RequestTurn {
 public:
  explicit RequestTurn(Room& r) : r_(r) {
    MutexLock lock(r_.turnMu_);
    ticket_ = r_.nextTicket_++;
    r_.turnCv_.Wait(lock, [this]() REQUIRES(r_.turnMu_) { return r_.servingTicket_ == ticket_; });
  }
  ~RequestTurn() {
    MutexLock lock(r_.turnMu_);
    ++r_.servingTicket_;
    r_.turnCv_.NotifyAll();
  }

 private:
  Room& r_;
  uint64_t ticket_;
};

Status Room::HandleUserMessage(const Context& ctx, std::string userName, std::string userMsg) {
  if (!master_) {
    // The user sees why nothing answers; the message itself is not recorded.
    Error err("room has no master agent configured");
    emitError("消息未处理: " + err.message());
    return std::unexpected(std::move(err));
  }
  RequestTurn turn(*this);
  if (closed()) return Fail("room was deleted");
  // The spend of this request starts at 0 against the limit of now.
  calls_->BeginRequest(settings().tokenBudget);
  limitNoticed_.store(false);

  AppendHistory("user", userName, userMsg);
  if (WriteScope open{*this}; open && Store_) {
    store::Message m;
    m.RoomID = Config_.Name;
    m.Agent = userName;
    m.Role = "user";
    m.Content = userMsg;
    m.PartType = "text";
    auto id = Store_->InsertMessage(m);
    currentGroupID_.store(id ? *id : 0);
  }

  // The request's own context: Stop cancels it, and so does the caller's.
  auto [rctx, cancel] = Context::WithCancel();
  CancelCallback follow(ctx, cancel);
  setCancel(cancel);
  struct ClearCancel {
    Room* r;
    ~ClearCancel() { r->clearCancel(); }
  } clearOnExit{this};

  Assignments mentions =
      parseUserMentions(userMsg, [this](const std::string& n) { return members_.contains(n); });
  if (mentions.size() == 1 && isConversational(mentions.begin()->second)) {
    convo_.setLastActiveMember(mentions.begin()->first);
    return handleMemberConversation(rctx, userName, mentions.begin()->second);
  }
  if (!mentions.empty()) return handleDirectAssign(rctx, mentions);

  if (convo_.mode() == "build" && !convo_.lastActiveMember().empty())
    return handleMemberConversation(rctx, userName, userMsg);

  setStatus(kStatusThinking, "", "");

  std::string skillXML = skill::ToXML(skillMeta_);
  std::string context = (User_ ? User_->BuildUserXML() : std::string()) + "\n\n" + buildTeamXML() +
                        "\n\n" + room::buildSkillSummary(skillMeta_);
  if (!systemRules_.empty()) context = systemRules_ + "\n\n" + context;
  if (std::string block = project().buildProjectContext(master_->name()); !block.empty())
    context += "\n\n" + block;
  std::string systemPrompt =
      master_->BuildSystemPrompt(context) + "\n\n当前用户：" + userName + "\n当前模式：" + convo_.mode();

  std::vector<llm::ChatMessage> masterMsgs =
      convo_.beginRequest(systemPrompt, userMsg, kMasterTokenBudget);

  MasterLoop(*this, masterMsgs, skillXML).Run(rctx);

  setStatus(kStatusPending, "", "");
  runInBackground([self = shared_from_this(), userMsg, masterMsgs]() mutable {
    self->updateMasterMemory(Context::Background(), std::move(userMsg), std::move(masterMsgs));
  });
  return {};
}

Status Room::handleDirectAssign(const Context& ctx, const Assignments& assignments) {
  std::string skillXML = skill::ToXML(skillMeta_);
  SharedBoard board;
  MemberRunner runner(*this);
  (void)runner.Run(ctx, assignments, board, skillXML);
  runner.Challenge(ctx, board, skillXML);
  setStatus(kStatusPending, "", "");
  return {};
}

Status Room::handleMemberConversation(const Context& ctx, const std::string& userName,
                                      const std::string& userMsg) {
  const std::string name = convo_.lastActiveMember();
  auto it = members_.find(name);
  if (it == members_.end()) return Fail("member " + name + " not found");
  agent::Agent& member = *it->second;
  Logf("[room %s] 用户与 %s 对话", Config_.Name.c_str(), name.c_str());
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

  auto result = calls_->Chat(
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
  calls_->noticeCutOff(name);

  // The reply was stored just above: its chat line is shown but not stored again.
  auto [file, saved] = saveAgentOutput(*this, name, reply, "", /*storeChatLine=*/false);
  if (saved || isDocument(reply)) convo_.setLastActiveMember("");
  setStatus(kStatusPending, "", "");
  return {};
}

}  // namespace orv::room
