// A room: one master agent and its members, a directory on disk, the
// conversations, status and mode, and `emit`, the one path by which room
// events reach the browsers and the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "mcp/registry.h"
#include "room/template.h"
#include "room/types.h"
#include "skill/skill.h"
#include "store/store.h"
#include "user/user.h"

namespace orv::room {

// What the scheduler and the WebSocket channel need of a room.
class RoomHandler {
 public:
  virtual ~RoomHandler() = default;
  virtual Status HandleUserMessage(const Context& ctx, std::string userName,
                                   std::string content) = 0;
};

class Room : public RoomHandler, public std::enable_shared_from_this<Room> {
 public:
  using BroadcastFunc = std::function<void(const Event&)>;

  // Reads a room from its directory: room.md, SYSTEM.md beside the agents
  // directory, the master and member agents, the team knowledge and skills.
  static Result<std::shared_ptr<Room>> Load(const std::filesystem::path& roomDir,
                                            const std::filesystem::path& agentsDir,
                                            const std::filesystem::path& skillsDir);

  // Wiring, done by the server before the room is published to other threads.
  void Wire(std::shared_ptr<user::User> u, std::shared_ptr<store::Store> s, BroadcastFunc b);
  // The MCP servers whose tools members may ask for (none when never set).
  // Set while wiring, before the room is published to other threads.
  void SetMcp(std::shared_ptr<mcp::Registry> registry) { mcp_ = std::move(registry); }

  Status HandleUserMessage(const Context& ctx, std::string userName, std::string content) override;

  // Fills in room_id, delivers the event and stores it when its type is stored.
  void emit(Event e);
  // Announces a saved document: an "artifact" event (stored as its own row).
  void emitArtifact(std::string_view agentName, std::string_view filename, std::string_view title);
  // Reports the token usage of one model call (nothing when the total is 0).
  void emitUsage(std::string_view agentName, const llm::Usage& usage);
  // Shows a failure in the conversation: an "agent_message" from agent
  // "system" with role "error" and the text, stored like other messages.
  void emitError(std::string_view text);
  // emitError for a failed model call of `agentName`, naming the agent and
  // the error; nothing for a call that Stop cancelled.
  void emitModelFailure(std::string_view agentName, const Error& err);
  void setStatus(std::string_view status, std::string_view activeAgent, std::string_view action);
  // Cancels the running request and returns the room to "pending".
  void Stop();

  // Installs the cancel function of a new request (replacing none) and
  // clears it again at the end.
  void setCancel(std::function<void()> cancel);
  void clearCancel();

  const Config& config() const { return Config_; }
  const std::filesystem::path& dir() const { return Dir_; }
  const std::shared_ptr<agent::Agent>& master() const { return master_; }
  const std::map<std::string, std::shared_ptr<agent::Agent>>& members() const { return members_; }
  const std::vector<skill::Meta>& skillMeta() const { return skillMeta_; }
  const std::string& systemRules() const { return systemRules_; }
  const std::shared_ptr<user::User>& user() const { return User_; }
  const std::shared_ptr<store::Store>& store() const { return Store_; }

  std::string mode() const;
  void setMode(std::string mode);
  // Status with the agent named by it, read together.
  std::pair<std::string, std::string> status() const;

  int64_t currentGroupID() const { return currentGroupID_.load(); }
  void setCurrentGroupID(int64_t id) { currentGroupID_.store(id); }

  // --- Conversation state guarded by the room's state lock ---------------
  std::vector<llm::ChatMessage> memberConvo(const std::string& name) const;
  void setMemberConvo(const std::string& name, std::vector<llm::ChatMessage> msgs);
  void appendMemberConvo(const std::string& name, llm::ChatMessage msg);
  std::optional<std::string> memberArtifact(const std::string& name) const;
  void setMemberArtifact(const std::string& name, std::string file);
  std::string lastActiveMember() const;
  void setLastActiveMember(std::string name);
  // A copy of the master conversation (taken under historyMu).
  std::vector<llm::ChatMessage> masterHistory() const;
  void appendMasterHistory(std::vector<llm::ChatMessage> msgs);

  // --- Shared helpers ------------------------------------------------------
  // Stores one message row of the current request (role, agent, content,
  // optional file name, part type "text" or "document"); failures are dropped.
  void storeMessage(std::string_view agentName, std::string_view role, std::string_view content,
                    std::string_view filename = {}, std::string_view partType = "text");
  // Runs fn on a detached thread that keeps the room alive.
  void runInBackground(std::function<void()> fn);
  // Waits until no background work of this room runs (tests).
  void waitBackgroundForTesting();
  // The clock of history entries, memory months and fallback file names.
  std::time_t now() const { return clock_ ? clock_() : std::time(nullptr); }
  void setClockForTesting(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

  // --- Dispatch and master iterations (handle.cc) -----------------------
  Status handleDirectAssign(const Context& ctx, const Assignments& assignments);
  Status handleMemberConversation(const Context& ctx, const std::string& userName,
                                  const std::string& userMsg);
  bool masterLegacyIteration(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                             const std::string& skillXML, int iteration);
  bool masterCallerDecidedIteration(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                                    const std::string& skillXML, int iteration,
                                    std::map<std::string, int>& executedMembers);
  // The master's document calls (workflow.cc): one template file, or the next
  // chapter of the dynamic series; both extend masterMsgs.
  void masterFileCall(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                      const ProjectFile& file);
  void masterChapterFileCall(const Context& ctx, std::vector<llm::ChatMessage>& masterMsgs,
                             const std::string& dir, const std::string& chapterHint);
  // The file name (within dir) of a chapter text: its title, or "第N章.md".
  std::string extractChapterFilename(const std::string& text, const std::string& dir) const;

  // --- Members, tools, routing and review rounds (members.cc, tools.cc) --
  struct MemberContext {
    std::string systemPrompt;
    std::string taskMessage;
    std::optional<ProjectFile> targetFile;
  };
  std::map<std::string, std::string> runMembersParallel(const Context& ctx,
                                                        const Assignments& assignments,
                                                        SharedBoard& board,
                                                        const std::string& skillXML);
  MemberContext buildMemberContext(const std::string& member, const std::string& task,
                                   const SharedBoard& board,
                                   const std::vector<llm::ToolDefinition>& tools,
                                   const std::string& skillXML);
  // The member's final reply; empty after a model error (whose "[error] ..."
  // line is then the member's result).
  std::string runToolLoop(const Context& ctx, const std::string& name, agent::Agent& member,
                          std::vector<llm::ChatMessage>& msgs,
                          const std::vector<llm::ToolDefinition>& tools, BatchResults& results);
  std::string executeToolCall(const Context& ctx, const llm::ToolCall& call);
  // The tools of the member's MCP servers (its `mcp` list), named apart from
  // `tools`; empty for a member without MCP servers (mcp_tools.cc).
  mcp::ToolSet mcpToolsFor(const Context& ctx, const agent::Agent& member,
                           const std::vector<llm::ToolDefinition>& tools);
  // One call of an MCP tool of `set`: the result text, cut like a skill's.
  std::string executeMcpToolCall(const Context& ctx, const mcp::ToolSet& set,
                                 const llm::ToolCall& call);
  // The time limit of one tool call in seconds.
  int toolTimeoutSeconds() const;
  // The time limit of one skill command in seconds; 0 (the default) takes
  // ORVANTA_TOOL_TIMEOUT_S or 300. Set before the room is used.
  void setToolTimeoutForTesting(int seconds) { toolTimeoutS_ = seconds; }
  void routeMemberOutput(const Context& ctx, const std::string& name, const std::string& task,
                         agent::Agent& member, const std::optional<ProjectFile>& targetFile,
                         const std::string& reply, SharedBoard& board, BatchResults& results);
  void runSecondRound(const Context& ctx, BatchResults& results, SharedBoard& board,
                      const std::vector<llm::ToolDefinition>& tools, const std::string& skillXML);
  void runChallengeRound(const Context& ctx, SharedBoard& board, const std::string& skillXML);

  // --- Prompt blocks (prompts.cc) -----------------------------------------
  std::string buildTeamXML() const;
  std::string buildSkillSummary() const;

  // --- Workspace documents (workspace.cc) ---------------------------------
  std::filesystem::path workspaceDir() const { return Dir_ / "workspace"; }
  void saveWorkspace(const std::string& name, const std::string& content);
  std::vector<std::string> listWorkspaceFiles() const;
  std::string buildWorkspaceContext() const;
  bool hasTodoList() const;
  // (file name written or empty, whether the reply was saved as a document)
  // storeChatLine false: the chat line of a reply that is no document is
  // shown but not stored (the caller stored the reply itself).
  std::pair<std::string, bool> saveAgentOutput(const std::string& name, const std::string& reply,
                                               const std::string& task, bool storeChatLine = true);
  // (file name of the last applied edit or empty, whether any applied)
  std::pair<std::string, bool> applyDocumentEdit(const std::string& text);

  // --- Project template (template.cc) -------------------------------------
  const std::shared_ptr<ProjectTemplate>& projectTemplate() const { return projectTemplate_; }
  std::vector<ProjectFile> findOwnerFiles(const std::string& agentName) const;
  std::optional<ProjectFile> findMemberTargetFile(const std::string& member) const;
  std::optional<ProjectFile> matchTemplateFile(const std::string& title) const;
  std::string buildProjectContext(const std::string& agentName) const;
  std::string buildWorkflowStep() const;
  int currentMinPhase() const;
  // None when nothing is checked; else member name → refusal reason.
  std::optional<std::map<std::string, std::string>> validatePhaseAssignments(
      const Assignments& assignments) const;
  bool allStaticFilesDone() const;
  std::vector<ProjectFile> findPendingMasterFiles() const;
  DynamicFileInfo getDynamicFileInfo() const;
  std::vector<std::string> listChapterFiles(const std::string& dir) const;

  // --- History, tasks and memory (memory.cc) ------------------------------
  void AppendHistory(std::string_view role, std::string_view agentName, std::string_view content);
  void updateTasks(const std::vector<llm::ChatMessage>& msgs);
  void updateMasterMemory(const Context& ctx, std::string task, std::vector<llm::ChatMessage> msgs);
  void updateMemberMemory(const Context& ctx, std::shared_ptr<agent::Agent> member,
                          std::string task, std::string result);
  void CompressAllMemory(const Context& ctx);

 private:
  Room() = default;
  void storeEvent(const Event& e);

  // Constant after Load and Wire.
  Config Config_;
  std::filesystem::path Dir_;
  std::shared_ptr<agent::Agent> master_;
  std::map<std::string, std::shared_ptr<agent::Agent>> members_;
  std::vector<skill::Meta> skillMeta_;
  std::shared_ptr<user::User> User_;
  std::string systemRules_;
  std::shared_ptr<store::Store> Store_;
  BroadcastFunc Broadcast_;
  std::shared_ptr<mcp::Registry> mcp_;

  // Guards Status_, ActiveAgent_, Mode_, memberConvos_, memberArtifacts_ and
  // lastActiveMember_; held only for an assignment or a read.
  mutable std::mutex stateMu_;
  std::string Status_{kStatusPending};
  std::string ActiveAgent_;
  std::string Mode_ = "plan";
  std::map<std::string, std::vector<llm::ChatMessage>> memberConvos_;
  std::map<std::string, std::string> memberArtifacts_;
  std::string lastActiveMember_;

  // Guards masterHistory_.
  mutable std::mutex historyMu_;
  std::vector<llm::ChatMessage> masterHistory_;

  std::atomic<int64_t> currentGroupID_{0};
  std::shared_ptr<ProjectTemplate> projectTemplate_;  // constant after Load
  std::function<std::time_t()> clock_;                // constant after set-up
  int toolTimeoutS_ = 0;                              // constant after set-up

  // Requests run one at a time in arrival order: turnMu_ guards nextTicket_
  // and servingTicket_; turnCv_ wakes the next request.
  class RequestTurn;
  std::mutex turnMu_;
  std::condition_variable turnCv_;
  uint64_t nextTicket_ = 0;
  uint64_t servingTicket_ = 0;

  // Guards backgroundRunning_; backgroundDone_ signals when it drops to 0.
  std::mutex backgroundMu_;
  std::condition_variable backgroundDone_;
  int backgroundRunning_ = 0;

  // Guards cancelFunc_. May be held while emitting: it comes before the
  // server's client lock and the store's lock.
  std::mutex cancelMu_;
  std::function<void()> cancelFunc_;
};

}  // namespace orv::room
