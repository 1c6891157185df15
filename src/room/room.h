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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/work_line.h"
#include "llm/types.h"
#include "room/approval.h"
#include "room/conversation.h"
#include "room/model_calls.h"
#include "room/parts.h"
#include "room/template.h"
#include "room/types.h"
#include "room/workspace.h"
#include "skill/skill.h"
#include "store/store.h"
#include "user/user.h"

namespace orv::mcp {
class Registry;
}  // namespace orv::mcp

namespace orv::room {

class Turn;

// The room serves the server, the REST handlers and the scheduler through
// its public functions; the parts of a request reach it through RoomParts
// (parts.h), which it implements privately.
class Room : private RoomParts {
 public:
  using BroadcastFunc = std::function<void(const Event&)>;
  using Settings = RoomSettings;

  // Reads a room from its directory: room.md, SYSTEM.md beside the agents
  // directory, the master and member agents, the team knowledge and skills.
  static Result<std::shared_ptr<Room>> Load(const std::filesystem::path& roomDir,
                                            const std::filesystem::path& agentsDir,
                                            const std::filesystem::path& skillsDir);
  // Close.
  ~Room() override;

  // Wiring, done by the server before the room is published to other
  // threads: the user, the store, the delivery of events and the MCP
  // servers whose tools members may ask for (none when null).
  void Wire(std::shared_ptr<user::User> u, std::shared_ptr<store::Store> s, BroadcastFunc b,
            std::shared_ptr<mcp::Registry> mcp = nullptr);

  // One message of the user. Requests of a room run one at a time, in the
  // order in which Submit was called; the requests of different rooms run
  // side by side.
  struct Request {
    Context ctx;  // its cancellation reaches the running request
    std::string userName;
    std::string content;
    std::function<void(const Status&)> done;  // the request's outcome (may be null)
  };
  // At most this many requests wait behind the running one.
  static constexpr size_t kMaxWaitingRequests = 100;
  // Takes the request's place in the room's line on the calling thread and
  // returns at once. Refused with the error notice shown (and done not
  // called) when the room has no master or kMaxWaitingRequests already
  // wait; refused quietly when the room is closed.
  Status Submit(Request request);

  // Cancels the running request (a pending approval with it) and returns
  // the room to "pending".
  void Stop();
  // Stops the room for good (it is being deleted, or the server goes down
  // after Shutdown): cancels the running request, waits for it and for the
  // background work to end and joins their threads. Once a room is closed,
  // requests are refused and nothing more is emitted, stored or written;
  // a deleted room is closed before its request winds down.
  void Close();
  // The server is going down: waiting requests will not start, the running
  // request and the background work are cancelled, and a reply cut off by
  // this is kept as far as it came, followed by the notice "<agent> 的回复中断:
  // 服务器正在关闭". Returns at once; Close then waits for the end.
  void Shutdown();

  // The user's answer to the assignments waiting for approval; an error
  // when nothing waits.
  Status AnswerApproval(ApprovalAnswer answer);

  Settings settings() const override;
  void setSettings(Settings s);
  const Config& config() const override { return config_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Status with the agent named by it, read together.
  std::pair<std::string, std::string> status() const;

  // Condenses the memory of every agent of the room in the background.
  void CompressAllMemory();

  // The room as its parts see it: the workspace, the conversations and
  // mode, the team, events (parts.h).
  RoomParts& parts() { return *this; }
  const RoomParts& parts() const { return *this; }

  // Testing: waits until no background work of this room runs; runs fn as
  // the room's running request, whose rows carry groupID; sets the clock
  // and the time limit of a tool call (0: ORVANTA_TOOL_TIMEOUT_S or 300)
  // before the room is used.
  void waitBackgroundForTesting();
  void RunTurnForTesting(int64_t groupID, const std::function<void(Turn&)>& fn);
  struct TestingOptions {
    std::function<std::time_t()> clock;
    int toolTimeoutSeconds = 0;
  };
  void SetTestingOptions(TestingOptions options) {
    clock_ = std::move(options.clock);
    toolTimeoutS_ = options.toolTimeoutSeconds;
  }

 private:
  Room() = default;
  // The tests of the memory steps reach them through it.
  friend struct RoomTestAccess;

  // --- RoomParts (parts.h) ------------------------------------------------------
  const std::shared_ptr<agent::Agent>& master() const override { return master_; }
  const std::map<std::string, std::shared_ptr<agent::Agent>>& members() const override {
    return members_;
  }
  const std::vector<skill::Meta>& skillMeta() const override { return skillMeta_; }
  const std::string& systemRules() const override { return systemRules_; }
  std::string buildTeamXML() const override;  // prompts.cc
  // Fills in room_id, delivers the event and stores it when its type is stored.
  void emit(Event e) override;
  void setStatus(std::string_view status, std::string_view activeAgent,
                 std::string_view action) override;
  void emitArtifact(std::string_view agentName, std::string_view filename,
                    std::string_view title) override;
  // Nothing when the total is 0; with a request's calls, its spend and limit.
  void emitUsage(std::string_view agentName, const llm::Usage& usage,
                 const ModelCalls* request) override;
  // emitError naming the agent and the error; nothing for a cancelled call.
  void emitModelFailure(std::string_view agentName, const Error& err) override;
  // Stores one message row of the running request; failures are dropped.
  void storeMessage(std::string_view agentName, std::string_view role, std::string_view content,
                    std::string_view filename = {}, std::string_view partType = "text") override;
  void AppendHistory(std::string_view role, std::string_view agentName,
                     std::string_view content) override;  // memory.cc
  Workspace& workspace() const override { return *workspace_; }
  bool saveDocument(std::string_view author, const std::string& name, const std::string& content,
                    const std::optional<std::string>& artifactTitle) override;
  const std::shared_ptr<ProjectTemplate>& projectTemplate() const override {
    return projectTemplate_;
  }
  const Project& project() const override { return *project_; }
  Conversation& conversation() const override { return convo_; }
  void updateTasks(const std::vector<llm::ChatMessage>& msgs) override;  // memory.cc
  void rememberTask(std::shared_ptr<agent::Agent> member, std::string task,
                    std::string result) override;
  std::string executeToolCall(const Context& ctx, const llm::ToolCall& call) override;  // tools.cc
  const std::shared_ptr<mcp::Registry>& mcpServers() const override { return mcp_; }
  int toolTimeoutSeconds() const override;  // tools.cc
  std::time_t now() const override { return clock_ ? clock_() : std::time(nullptr); }

  // Shows a failure in the conversation: an "agent_message" from agent
  // "system" with role "error" and the text, stored like other messages
  // (in group groupID, or the running request's).
  void emitError(std::string_view text, int64_t groupID = 0);
  bool closed() const { return closed_.load(); }
  // Queues fn on the room's background line (memory updates, condensing),
  // which runs one job at a time and is joined by Close; fn is dropped once
  // the room is closed. fn takes the context that Close and Shutdown cancel.
  void runInBackground(std::function<void(const Context&)> fn);

  // History, tasks and memory (memory.cc).
  void updateMasterMemory(const Context& ctx, std::string task, std::vector<llm::ChatMessage> msgs);
  void updateMemberMemory(const Context& ctx, std::shared_ptr<agent::Agent> member,
                          std::string task, std::string result);
  void compressAllMemory(const Context& ctx);
  // The name under which the room knows an agent (its key among the members).
  std::string memberName(const agent::Agent& a) const;
  // The two other roads of a user message (handle.cc): tasks the user
  // assigns with "@member task", and the direct talk with one member.
  // A request at the head of the line.
  // `queuedMs`: when the request joined the line (Unix ms), for its timeline.
  Status runRequest(const Context& ctx, const std::string& userName, const std::string& userMsg,
                    int64_t queuedMs = 0);
  Status serve(Turn& turn, const std::string& userName, const std::string& userMsg);
  Status handleDirectAssign(Turn& turn, const Assignments& assignments);
  Status handleMemberConversation(Turn& turn, const std::string& userName,
                                  const std::string& userMsg);
  // Cancels the running request, if any (for a shutdown keeping the reply
  // that is cut off).
  void cancelRunning(bool shutdown);
  // The group of the running request's rows (0 when none runs).
  int64_t runningGroup() const;

  void storeEvent(const Event& e);
  std::unique_ptr<Workspace> newWorkspace();
  agent::Agent::SummaryFunc summariser(const agent::Agent& a);

  // Constant after Load and Wire.
  Config config_;
  std::filesystem::path dir_;
  std::shared_ptr<agent::Agent> master_;
  std::map<std::string, std::shared_ptr<agent::Agent>> members_;
  std::vector<skill::Meta> skillMeta_;
  std::filesystem::path skillsDir_;  // absolute; skill commands may read it
  std::shared_ptr<user::User> user_;
  std::string systemRules_;
  std::shared_ptr<store::Store> store_;
  BroadcastFunc broadcast_;
  std::unique_ptr<Workspace> workspace_;  // set by Load, replaced by Wire
  std::shared_ptr<mcp::Registry> mcp_;

  std::unique_ptr<ModelCalls> calls_;  // set by Load: the calls of background work
  mutable Conversation convo_;
  std::unique_ptr<Project> project_;  // set by Load

  // Held only for an assignment or a read.
  mutable Mutex stateMu_;
  std::string status_ GUARDED_BY(stateMu_){kStatusPending};
  std::string activeAgent_ GUARDED_BY(stateMu_);
  Settings settings_ GUARDED_BY(stateMu_);

  // closeMu_ keeps Close from passing a write in flight: every file write
  // and stored row of the room runs in a WriteScope (closeMu_ shared, and
  // only while closed_ is false); Close sets closed_, then takes it
  // exclusively to wait for the writes in flight.
  mutable SharedMutex closeMu_;
  std::atomic<bool> closed_{false};
  // A scope of a room already closed takes no lock at all, so writers that
  // keep coming after Close cannot starve its exclusive lock.
  class WriteScope {
   public:
    explicit WriteScope(const Room& r) NO_THREAD_SAFETY_ANALYSIS {
      if (r.closed_.load()) return;
      r.closeMu_.lock_shared();
      if (r.closed_.load()) {
        r.closeMu_.unlock_shared();
        return;
      }
      mu_ = &r.closeMu_;
    }
    ~WriteScope() NO_THREAD_SAFETY_ANALYSIS {
      if (mu_) mu_->unlock_shared();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    explicit operator bool() const { return mu_ != nullptr; }

   private:
    SharedMutex* mu_ = nullptr;  // held shared while the room is open
  };
  std::shared_ptr<ProjectTemplate> projectTemplate_;  // constant after Load
  std::function<std::time_t()> clock_;                // constant after set-up
  int toolTimeoutS_ = 0;                              // constant after set-up

  // The line of requests and the line of background work; both are joined
  // by Close. backgroundCtx_ is cancelled by Close and Shutdown. A waiting
  // memory update holds the master's whole conversation (up to its history
  // budget), so few may wait: past ten, new ones are dropped with a log line
  // (in a soak whose model fell behind, a hundred per room held 450 MiB).
  static constexpr size_t kMaxWaitingBackground = 10;
  WorkLine requests_{kMaxWaitingRequests};
  WorkLine background_{kMaxWaitingBackground};
  Context backgroundCtx_;
  std::function<void()> cancelBackground_;
  std::atomic<bool> shuttingDown_{false};

  // The request at the head of the line, registered while it runs, so that
  // Stop, Shutdown and an approval answer reach it. Held only to read or
  // set the pointer, to answer the approval or to copy the cancel function
  // (which runs after the lock is released).
  mutable Mutex turnMu_;
  Turn* running_ GUARDED_BY(turnMu_) = nullptr;
};

}  // namespace orv::room
