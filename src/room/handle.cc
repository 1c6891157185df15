// Dispatch of a user message and the master's iterations without a template.
#include <condition_variable>

#include "base/log.h"
#include "base/text.h"
#include "room/memory.h"
#include "room/room.h"
#include "room/utils.h"
#include "room/workspace.h"

namespace orv::room {
namespace {

constexpr int kMaxMasterIterations = 12;
constexpr int64_t kMasterTokenBudget = 120000;

constexpr std::string_view kPlanModeNotice =
    "当前是 Plan 模式，无法执行任务。请切换到 Build 模式后发送消息开始执行。";
constexpr std::string_view kDirectConversationNote =
    "\n\n你现在在与用户直接对话。请正常回复用户的问题，不要重复执行之前的任务。";
constexpr std::string_view kDocumentsSavedFeedback =
    "文档已保存到 workspace。请根据工作流程，用 @成员名 分配下一步任务。不要重复输出文档内容。";

Event AgentMessage(std::string agent, std::string role, std::string content) {
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = std::move(agent);
  e.Role = std::move(role);
  e.Content = std::move(content);
  return e;
}

}  // namespace

// Requests of one room run one at a time, in arrival order.
class Room::RequestTurn {
 public:
  explicit RequestTurn(Room& r) : r_(r) {
    std::unique_lock lock(r_.turnMu_);
    ticket_ = r_.nextTicket_++;
    r_.turnCv_.wait(lock, [this] { return r_.servingTicket_ == ticket_; });
  }
  ~RequestTurn() {
    std::lock_guard lock(r_.turnMu_);
    ++r_.servingTicket_;
    r_.turnCv_.notify_all();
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

  AppendHistory("user", userName, userMsg);
  if (Store_) {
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
    setLastActiveMember(mentions.begin()->first);
    return handleMemberConversation(rctx, userName, mentions.begin()->second);
  }
  if (!mentions.empty()) return handleDirectAssign(rctx, mentions);

  if (mode() == "build" && !lastActiveMember().empty())
    return handleMemberConversation(rctx, userName, userMsg);

  setStatus(kStatusThinking, "", "");

  std::string skillXML = skill::ToXML(skillMeta_);
  std::string context = (User_ ? User_->BuildUserXML() : std::string()) + "\n\n" + buildTeamXML() +
                        "\n\n" + buildSkillSummary();
  if (!systemRules_.empty()) context = systemRules_ + "\n\n" + context;
  if (std::string project = buildProjectContext(master_->name()); !project.empty())
    context += "\n\n" + project;
  std::string systemPrompt =
      master_->BuildSystemPrompt(context) + "\n\n当前用户：" + userName + "\n当前模式：" + mode();

  std::vector<llm::ChatMessage> masterMsgs;
  {
    std::lock_guard lock(historyMu_);
    if (masterHistory_.empty()) {
      masterHistory_.push_back(llm::NewMsg("system", systemPrompt));
    } else {
      masterHistory_[0] = llm::NewMsg("system", systemPrompt);
    }
    masterHistory_.push_back(llm::NewMsg("user", userMsg));
    masterHistory_ = compressMessages(std::move(masterHistory_), kMasterTokenBudget);
    masterMsgs = masterHistory_;
  }

  std::map<std::string, int> executedMembers;
  for (int iteration = 0; iteration < kMaxMasterIterations; ++iteration) {
    Logf("[room %s] master iteration %d, sending to LLM...", Config_.Name.c_str(), iteration);
    bool more = projectTemplate_ ? masterCallerDecidedIteration(rctx, masterMsgs, skillXML,
                                                                iteration, executedMembers)
                                 : masterLegacyIteration(rctx, masterMsgs, skillXML, iteration);
    if (!more) break;
  }

  setStatus(kStatusPending, "", "");
  runInBackground([self = shared_from_this(), userMsg, masterMsgs]() mutable {
    self->updateMasterMemory(Context::Background(), std::move(userMsg), std::move(masterMsgs));
  });
  return {};
}

Status Room::handleDirectAssign(const Context& ctx, const Assignments& assignments) {
  std::string skillXML = skill::ToXML(skillMeta_);
  SharedBoard board;
  (void)runMembersParallel(ctx, assignments, board, skillXML);
  runChallengeRound(ctx, board, skillXML);
  setStatus(kStatusPending, "", "");
  return {};
}

Status Room::handleMemberConversation(const Context& ctx, const std::string& userName,
                                      const std::string& userMsg) {
  const std::string name = lastActiveMember();
  auto it = members_.find(name);
  if (it == members_.end()) return Fail("member " + name + " not found");
  agent::Agent& member = *it->second;
  Logf("[room %s] 用户与 %s 对话", Config_.Name.c_str(), name.c_str());
  setStatus(kStatusWorking, member.name(), "");

  std::vector<llm::ChatMessage> convo = memberConvo(name);
  if (convo.empty()) {
    std::string context = buildTeamXML();
    if (!systemRules_.empty()) context = systemRules_ + "\n\n" + context;
    if (std::string ws = buildWorkspaceContext(); !ws.empty()) context += "\n\n" + ws;
    convo.push_back(llm::NewMsg(
        "system", member.BuildSystemPrompt(context) + std::string(kDirectConversationNote)));
  }
  convo.push_back(llm::NewMsg("user", userMsg));

  std::string reply;
  auto result = member.ChatWithUsage(ctx, convo, [&](std::string_view token) {
    reply.append(token);
    Event e = AgentMessage(name, "member", std::string(token));
    e.Streaming = true;
    emit(std::move(e));
  });
  if (!result) {
    setMemberConvo(name, std::move(convo));  // the question stays, without an answer
    emitModelFailure(name, result.error());
    setStatus(kStatusPending, "", "");
    return Fail(std::move(result).error());
  }
  reply = result->first;
  emitUsage(name, result->second);
  emit(AgentMessage(name, "member", ""));
  convo.push_back(llm::NewMsg("assistant", reply));
  setMemberConvo(name, std::move(convo));
  AppendHistory("member", name, reply);
  if (!Trim(reply).empty()) storeMessage(name, "member", reply);

  // The reply was stored just above: its chat line is shown but not stored again.
  auto [file, saved] = saveAgentOutput(name, reply, "", /*storeChatLine=*/false);
  if (saved || isDocument(reply)) setLastActiveMember("");
  setStatus(kStatusPending, "", "");
  return {};
}

bool Room::masterLegacyIteration(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                                 const std::string& skillXML, int iteration) {
  const std::string masterName = master_->name();
  if (iteration > 0) setStatus(kStatusWorking, masterName, "正在编写文档...");
  masterMsgs = compressMessages(std::move(masterMsgs), kMasterTokenBudget);

  auto result = master_->ChatWithUsage(ctx, masterMsgs, [&](std::string_view token) {
    Event e = AgentMessage(masterName, "master", std::string(token));
    e.Streaming = true;
    emit(std::move(e));
  });
  if (!result) {
    Logf("[room %s] master chat error: %s", Config_.Name.c_str(), result.error().message().c_str());
    emitModelFailure(masterName, result.error());
    return false;
  }
  const std::string reply = result->first;
  emitUsage(masterName, result->second);
  Logf("[room %s] master reply (%zu chars): %s...", Config_.Name.c_str(), reply.size(),
       std::string(TruncateChars(reply, 100)).c_str());

  // Documents: an edit block, or the "# " sections of the reply.
  int saved = 0;
  std::string recorded = reply;
  if (auto [edited, applied] = applyDocumentEdit(reply); applied) {
    std::string doc = edited;
    if (doc.ends_with(".md")) doc.resize(doc.size() - 3);
    recorded = "已更新《" + doc + "》";
    saved = 1;
  } else {
    for (const std::string& document : splitDocuments(reply)) {
      std::string title = extractTitle(document);
      std::string file = titleToFilename(title, masterName, now());
      saveWorkspace(file, document);
      emitArtifact(masterName, file, title);
      ++saved;
    }
  }

  if (saved > 0) {
    Event replace = AgentMessage(masterName, "master", recorded);
    replace.Action = "replace";
    replace.NoStore = true;
    emit(std::move(replace));
  } else {
    emit(AgentMessage(masterName, "master", ""));
  }
  if (!recorded.empty()) storeMessage(masterName, "master", recorded);

  masterMsgs.push_back(llm::NewMsg("assistant", reply));
  appendMasterHistory({llm::NewMsg("assistant", reply)});
  AppendHistory("master", masterName, reply);

  Assignments assignments;
  for (auto& [name, task] : parseAssignments(reply)) {
    if (members_.contains(name)) assignments.emplace(name, task);
  }
  const bool build = mode() == "build";

  if (!assignments.empty() && build) {
    SharedBoard board;
    auto results = runMembersParallel(ctx, assignments, board, skillXML);
    runChallengeRound(ctx, board, skillXML);
    setStatus(kStatusThinking, masterName, "正在审阅成员结果...");
    std::string feedback = "Team results:\n";
    for (const auto& [name, text] : results) feedback += "[" + name + "] " + text + "\n";
    if (auto files = listWorkspaceFiles(); !files.empty()) {
      feedback += "\n\n当前产出物文件：\n";
      for (const auto& f : files) feedback += "- " + f + "\n";
    }
    feedback += "\n\n请审查结果并决定下一步行动。";
    masterMsgs.push_back(llm::NewMsg("user", feedback));
    appendMasterHistory({llm::NewMsg("user", feedback)});
    updateTasks(masterMsgs);
    return true;
  }
  if (!assignments.empty()) {
    emit(AgentMessage(masterName, "master", std::string(kPlanModeNotice)));
    return false;
  }
  if (saved > 0 && build) {
    masterMsgs.push_back(llm::NewMsg("user", std::string(kDocumentsSavedFeedback)));
    appendMasterHistory({llm::NewMsg("user", std::string(kDocumentsSavedFeedback))});
    return true;
  }
  return false;
}

}  // namespace orv::room
