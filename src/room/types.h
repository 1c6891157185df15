// Records of the room: its configuration, the event vocabulary, and the
// shared board on which one batch of member runs collects its results.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"

namespace orv::room {

using RoomType = std::string;

// The YAML block of room.md.
struct Config {
  std::string Name;
  RoomType Type;
  std::string Master;
  std::vector<std::string> Members;
  std::string Color;
  std::string Team;
};

// The settings of a room beyond its identity, which the user may change
// while it runs (room.md's optional keys; absent keys leave them off).
struct RoomSettings {
  int64_t tokenBudget = 0;          // token_budget: total tokens of one request, 0 = no limit
  bool approveAssignments = false;  // approve_assignments: members wait for the user's approval
  bool approveCommands = false;     // approve_commands: each skill command waits for the user
};

// What room.md holds.
struct RoomFile {
  Config config;
  RoomSettings settings;
};

// Room status values.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusThinking = "thinking";
inline constexpr std::string_view kStatusWorking = "working";
// The master's assignments wait for the user's approval.
inline constexpr std::string_view kStatusWaiting = "waiting";

// Event types.
namespace event {
inline constexpr std::string_view kAgentMessage = "agent_message";
inline constexpr std::string_view kRoomStatus = "room_status";
inline constexpr std::string_view kTaskAssign = "task_assign";
inline constexpr std::string_view kTaskDone = "task_done";
inline constexpr std::string_view kFileRead = "file_read";
inline constexpr std::string_view kArtifact = "artifact";
inline constexpr std::string_view kWorkspaceFile = "workspace_file";
inline constexpr std::string_view kTasksUpdate = "tasks_update";
inline constexpr std::string_view kTokenUsage = "token_usage";
inline constexpr std::string_view kModeChange = "mode_change";
inline constexpr std::string_view kScheduleRun = "schedule_run";
// The assignments that wait for the user's approval (`assignments`).
inline constexpr std::string_view kApprovalRequest = "approval_request";
// The user's answer to it: `action` "approved" (`assignments` as proposed,
// `approved` as approved) or "rejected" (`content`: the comment). Stored as
// an "approval" part.
inline constexpr std::string_view kApprovalDecision = "approval_decision";
// With approve_commands: a skill command of member `agent` waits for the
// user (`action`: the tool, `content`: the whole command). Not stored; a
// tab that resumes while it waits gets it again.
inline constexpr std::string_view kCommandApproval = "command_approval";
// How that wait ended: `action` "run", "run_all" (this and the request's
// other commands), "refused" (`content`: the reason) or "stopped".
inline constexpr std::string_view kCommandDecision = "command_decision";
// Sent to resuming clients only (see IsResumeOnly in api/wire.h):
// a fragment of an agent's reasoning (`streaming`), or, without
// `streaming`, its whole reasoning with `duration_ms`; stored as a
// "reasoning" part.
inline constexpr std::string_view kReasoning = "agent_reasoning";
// A model call of `agent` is tried again after `content` (the failure):
// retry `retry` of `max_retries`.
inline constexpr std::string_view kModelRetry = "model_retry";
// How far a member's MCP tool call has come, as its server reports it
// (`action`: the tool, `content`: "3/5 copying"). Never stored, and sent only
// to clients that resume with `since`.
inline constexpr std::string_view kToolProgress = "tool_progress";
// One tool call of a member, once it ran: `tool`, `command` (a skill's bash
// command) or `arguments` (an MCP tool's JSON arguments), `exit_code` (a
// skill command's; absent: 0), `error` (why it failed: an MCP error, a
// signal, a time limit), `failed`, `duration_ms` and `content` (the output
// as the model got it). Stored as a "tool" part (role "tool_call"), sent
// only to clients that resume with `since`.
inline constexpr std::string_view kToolCall = "tool_call";
// The master assigned `agent` again in a phase it already ran in this
// request; the assignment is skipped (`content`: the phase). Never stored,
// and sent only to clients that resume with `since`.
inline constexpr std::string_view kAssignmentSkipped = "assignment_skipped";
}  // namespace event

// What one tool call did, beside its result text: the command it ran (a
// skill's), its exit status, and why it failed (empty when it did not).
struct ToolRun {
  std::string command;
  int64_t exitCode = 0;
  std::string error;
  bool failed = false;
};

// One task of an approval request.
struct ProposedTask {
  std::string to;
  std::string task;
};

// One thing that happens in a room. Sent to browsers as a JSON object with
// `type` and `room_id` always present and every other key only when it is
// non-empty, non-zero or true.
struct Event {
  std::string Type;
  std::string RoomID;
  std::string Agent;
  std::string Role;
  std::string Content;
  bool Streaming = false;
  std::string From;
  std::string To;
  std::string Task;
  std::string Feedback;
  std::string Status;
  std::string ActiveAgent;
  std::string Action;
  std::string Filename;
  std::string Mode;
  std::string Title;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  // With a token limit: the spend of the running request and the limit.
  int64_t RequestTokens = 0;
  int64_t TokenBudget = 0;
  // An "approval_request": the proposed tasks (member, task), by member.
  std::vector<ProposedTask> Proposed;
  // An "approval_decision": the tasks as approved.
  std::vector<ProposedTask> Approved;
  // "agent_reasoning" and "model_retry" (see above).
  int64_t DurationMs = 0;
  int64_t Retry = 0;
  int64_t MaxRetries = 0;
  // "tool_call" (see above).
  std::string Tool;
  std::string Command;
  std::string Arguments;
  int64_t ExitCode = 0;
  std::string Error;
  bool Failed = false;
  bool NoStore = false;  // not serialised: emit does not store the event
  // Not serialised: the group of the stored row; 0 takes the running
  // request's.
  int64_t GroupID = 0;
};

// One serialised field of Event: its JSON key and the member it comes from.
// kEventFields lists them in the order of the JSON object; both encoders
// below and the browser client's RoomEvent type follow this one table.
struct EventField {
  enum Kind { kText, kFlag, kNumber, kTasks };
  const char* key;
  Kind kind;
  std::string Event::* text = nullptr;
  bool Event::* flag = nullptr;
  int64_t Event::* number = nullptr;
  bool always = false;                                 // written even when empty (type, room_id)
  std::vector<ProposedTask> Event::* tasks = nullptr;  // [{"to", "task"}, ...]
};

inline constexpr EventField kEventFields[] = {
    {"type", EventField::kText, &Event::Type, nullptr, nullptr, true},
    {"room_id", EventField::kText, &Event::RoomID, nullptr, nullptr, true},
    {"agent", EventField::kText, &Event::Agent},
    {"role", EventField::kText, &Event::Role},
    {"content", EventField::kText, &Event::Content},
    {"streaming", EventField::kFlag, nullptr, &Event::Streaming},
    {"from", EventField::kText, &Event::From},
    {"to", EventField::kText, &Event::To},
    {"task", EventField::kText, &Event::Task},
    {"feedback", EventField::kText, &Event::Feedback},
    {"status", EventField::kText, &Event::Status},
    {"active_agent", EventField::kText, &Event::ActiveAgent},
    {"action", EventField::kText, &Event::Action},
    {"filename", EventField::kText, &Event::Filename},
    {"mode", EventField::kText, &Event::Mode},
    {"title", EventField::kText, &Event::Title},
    {"prompt_tokens", EventField::kNumber, nullptr, nullptr, &Event::PromptTokens},
    {"completion_tokens", EventField::kNumber, nullptr, nullptr, &Event::CompletionTokens},
    {"total_tokens", EventField::kNumber, nullptr, nullptr, &Event::TotalTokens},
    {"request_tokens", EventField::kNumber, nullptr, nullptr, &Event::RequestTokens},
    {"token_budget", EventField::kNumber, nullptr, nullptr, &Event::TokenBudget},
    {"assignments", EventField::kTasks, nullptr, nullptr, nullptr, false, &Event::Proposed},
    {"approved", EventField::kTasks, nullptr, nullptr, nullptr, false, &Event::Approved},
    {"duration_ms", EventField::kNumber, nullptr, nullptr, &Event::DurationMs},
    {"retry", EventField::kNumber, nullptr, nullptr, &Event::Retry},
    {"max_retries", EventField::kNumber, nullptr, nullptr, &Event::MaxRetries},
    {"tool", EventField::kText, &Event::Tool},
    {"command", EventField::kText, &Event::Command},
    {"arguments", EventField::kText, &Event::Arguments},
    {"exit_code", EventField::kNumber, nullptr, nullptr, &Event::ExitCode},
    {"error", EventField::kText, &Event::Error},
    {"failed", EventField::kFlag, nullptr, &Event::Failed},
};

// An "agent_message" event of `agent` speaking as `role`.
Event AgentMessage(std::string agent, std::string role, std::string content);

// The event as a JSON value: the reference form of its encoding.
OrderedJson EventToJson(const Event& e);
// The event's JSON text, encoded once per broadcast; the same text as
// DumpJson(EventToJson(e)), written directly.
std::string EncodeEvent(const Event& e);

// One line of a project template: a file, a directory or a dynamic series.
struct ProjectFile {
  std::string Path;   // file: relative path ending in ".md"; directory: "name/"; dynamic: "..."
  std::string Owner;  // agent name without "@"; empty for directories
  int Phase = 0;      // 0 when the line gives none
  bool IsDir = false;
  bool Dynamic = false;
};

struct ProjectTemplate {
  std::vector<ProjectFile> Files;  // in the order of their lines
};

// Member name → task text.
using Assignments = std::map<std::string, std::string>;

// The results of one batch of member runs (member name → result text) with
// the lock that guards them.
struct BatchResults {
  Mutex mu;
  std::map<std::string, std::string> results GUARDED_BY(mu);
};

struct BoardEntry {
  std::string Author;
  std::string Content;
  std::string Type;  // "draft" or "challenge"
};

// The board of one request: members post results that later members and the
// master read.
class SharedBoard {
 public:
  void Add(std::string author, std::string content, std::string type);
  std::string ToContext() const;
  std::vector<BoardEntry> Entries() const;

 private:
  mutable SharedMutex mu_;
  std::vector<BoardEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace orv::room
