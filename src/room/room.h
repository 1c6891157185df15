// A room: one master agent and its members, a directory on disk, the
// conversations, status and mode, and `emit`, the one path by which room
// events reach the browsers and the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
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
#include "trace/span.h"
#include "user/user.h"

namespace orv::mcp {
class Registry;
}  // namespace orv::mcp

namespace orv::room {

class Turn;

// The room serves the server, the REST handlers and the scheduler through
// its public functions; the parts of a request reach it through RoomParts
// (parts.h), which it implements privately.
class Room : private RoomParts, public std::enable_shared_from_this<Room> {
 public:
  using BroadcastFunc = std::function<void(const Event&)>;
  using Settings = RoomSettings;

  // What a room is opened with: where its agents and skills lie, and what it
  // shares with the server: the user, the store, the delivery of events and
  // the MCP servers whose tools members may ask for. Any of the shared
  // parts may be null (tests): nothing is then stored, delivered or offered.
  struct Deps {
    std::filesystem::path agentsDir;
    std::filesystem::path skillsDir;
    std::shared_ptr<user::User> user = nullptr;
    std::shared_ptr<store::Store> store = nullptr;
    BroadcastFunc broadcast = nullptr;
    std::shared_ptr<mcp::Registry> mcp = nullptr;
  };
  // Reads a room from its directory, whole and ready: room.md, SYSTEM.md
  // beside the agents directory, the master and member agents, the team
  // knowledge and skills. The room is named for its directory: a room.md
  // that says another name is loaded under the directory's, with a log line.
  // A room whose team is no longer installed opens without agents, and
  // loadProblem() says why.
  static Result<std::shared_ptr<Room>> Open(const std::filesystem::path& dir, Deps deps);
  // Close.
  ~Room() override;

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
  // wait; refused quietly when the room is closed. A room that was taken
  // over passes the request to the room that replaced it.
  Status Submit(Request request);

  // This room, not yet published, replaces `old` (the registry's
  // replacement). The requests waiting in old's line move to the head of
  // this room's line, in their order, and later ones to old go on to this
  // room. This room's line starts once old's running request has ended;
  // until then that request finishes on old (its events delivered, its rows
  // stored), and Stop, Shutdown, Close, an approval answer and status()
  // reach it through this room. Old itself is closed by its owner once
  // finished() holds.
  void TakeOver(const std::shared_ptr<Room>& old);
  // No request runs or waits and no background work is left.
  bool finished() const;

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
  // Why the room opened without its agents (its team is not installed);
  // empty for a whole room.
  const std::string& loadProblem() const { return loadProblem_; }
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
  // Fills in room_id, keeps the status of a "room_status" event, delivers
  // the event and stores it when its type is stored.
  void emit(Event e) override;
  // Nothing when the total is 0; with a request's calls, its spend and limit.
  void emitUsage(std::string_view agentName, const llm::Usage& usage,
                 const ModelCalls* request) override;
  // Stores one message row of the running request; failures are dropped.
  void storeMessage(std::string_view agentName, std::string_view role, std::string_view content,
                    std::string_view filename = {}, std::string_view partType = "text") override;
  void AppendHistory(std::string_view role, std::string_view agentName,
                     std::string_view content) override;  // room_memory.cc
  Workspace& workspace() const override { return *workspace_; }
  bool saveDocument(std::string_view author, const std::string& name, const std::string& content,
                    const std::optional<std::string>& artifactTitle) override;
  const std::shared_ptr<ProjectTemplate>& projectTemplate() const override {
    return projectTemplate_;
  }
  const Project& project() const override { return *project_; }
  Conversation& conversation() const override { return convo_; }
  void updateTasks(const std::vector<llm::ChatMessage>& msgs) override;  // room_memory.cc
  void rememberTask(std::shared_ptr<agent::Agent> member, std::string task,
                    std::string result) override;
  std::string executeToolCall(const Context& ctx, const llm::ToolCall& call,
                              ToolRun* run = nullptr) override;  // tools.cc
  const std::shared_ptr<mcp::Registry>& mcpServers() const override { return mcp_; }
  int toolTimeoutSeconds() const override;  // tools.cc
  std::time_t now() const override { return clock_ ? clock_() : std::time(nullptr); }

  bool closed() const { return closed_.load(); }
  // Queues fn on the room's background line (memory updates, condensing),
  // which runs one job at a time and is joined by Close; fn is dropped once
  // the room is closed. fn takes the context that Close and Shutdown cancel.
  // False when fn was dropped (the line is full or closed).
  bool runInBackground(std::function<void(const Context&)> fn);
  // Queues the master's memory update after a request (see
  // waitingMasterMemory_).
  void queueMasterMemory(std::string task, std::vector<llm::ChatMessage> msgs);

  // History, tasks and memory (room_memory.cc).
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

  // A request in the line, with the time it joined (Unix ms).
  struct Waiting {
    Request request;
    int64_t queuedMs = 0;
  };
  // Puts a request at the end of the line (or passes it to the successor).
  Status enqueue(Request request);
  // A job of the line: runs the request at the head of waiting_, if any.
  void runNextWaiting();
  // This room is replaced by `successor`: the waiting requests are handed
  // out and later ones go to it.
  std::deque<Waiting> retire(std::weak_ptr<Room> successor);
  // The room this one took over, while its request still runs.
  std::shared_ptr<Room> predecessor() const;

  void storeEvent(const Event& e);
  // After an insert: a failure is logged, a stored row noted on the open span.
  void noteStored(const store::Message& m, const Result<int64_t>& id);
  std::unique_ptr<Workspace> newWorkspace();
  agent::Agent::SummaryFunc summariser(const agent::Agent& a);

  // Constant after Open.
  Config config_;
  std::string loadProblem_;
  std::filesystem::path dir_;
  std::shared_ptr<agent::Agent> master_;
  std::map<std::string, std::shared_ptr<agent::Agent>> members_;
  std::vector<skill::Meta> skillMeta_;
  std::filesystem::path skillsDir_;  // absolute; skill commands may read it
  std::shared_ptr<user::User> user_;
  std::string systemRules_;
  std::shared_ptr<store::Store> store_;
  BroadcastFunc broadcast_;
  std::unique_ptr<Workspace> workspace_;
  std::shared_ptr<mcp::Registry> mcp_;

  std::unique_ptr<ModelCalls> calls_;  // the calls of background work
  mutable Conversation convo_;
  std::unique_ptr<Project> project_;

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
  std::shared_ptr<ProjectTemplate> projectTemplate_;  // constant after Open
  std::function<std::time_t()> clock_;                // constant after set-up
  int toolTimeoutS_ = 0;                              // constant after set-up

  // The line of requests and the line of background work; both are joined
  // by Close. backgroundCtx_ is cancelled by Close and Shutdown. A waiting
  // memory update holds the master's whole conversation (up to its history
  // budget), so few may wait: past ten, new ones are dropped with a log line
  // (in a soak whose model fell behind, a hundred per room held 450 MiB).
  static constexpr size_t kMaxWaitingBackground = 10;
  // Every job of requests_ runs the head of waiting_ (which holds the
  // bound), so waiting requests can be handed to a successor in order.
  WorkLine requests_;
  WorkLine background_{kMaxWaitingBackground};
  Context backgroundCtx_;
  std::function<void()> cancelBackground_;

  // The master's memory updates that wait for the background line, merged
  // into one job: the newest conversation (which holds the earlier requests'
  // exchanges) and the task of every request that ended since the job was
  // queued, each with its request's timeline. So a model that falls behind
  // costs one conversation per room, not one per request. Held only to
  // swap the record in or out.
  struct MasterMemoryTask {
    std::string task;
    trace::Context timeline;
  };
  struct WaitingMasterMemory {
    std::vector<llm::ChatMessage> msgs;
    std::vector<MasterMemoryTask> tasks;
  };
  static constexpr size_t kMaxMergedMemoryTasks = 10;
  Mutex memoryMu_;
  std::optional<WaitingMasterMemory> waitingMasterMemory_ GUARDED_BY(memoryMu_);
  std::atomic<bool> shuttingDown_{false};

  // The request at the head of the line, registered while it runs, so that
  // Stop, Shutdown and an approval answer reach it. Held only to read or
  // set the pointer, to answer the approval or to copy the cancel function
  // (which runs after the lock is released).
  mutable Mutex turnMu_;
  Turn* running_ GUARDED_BY(turnMu_) = nullptr;

  // The waiting requests and the rooms before and after this one in a
  // replacement. Held only to change or copy them.
  mutable Mutex lineMu_;
  std::deque<Waiting> waiting_ GUARDED_BY(lineMu_);
  std::weak_ptr<Room> successor_ GUARDED_BY(lineMu_);
  bool retired_ GUARDED_BY(lineMu_) = false;
  std::shared_ptr<Room> predecessor_ GUARDED_BY(lineMu_);
};

}  // namespace orv::room
