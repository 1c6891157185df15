// What the parts of a request (the master loop and its strategies, the
// member runner, output routing, the document calls, the turn) use of their
// room: its team, events and stored rows, the workspace and template, the
// conversations, tools and the clock. The room implements it; unit tests of
// the parts implement it with a small fake.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "room/conversation.h"
#include "room/template.h"
#include "room/types.h"
#include "room/workspace.h"
#include "skill/skill.h"

namespace orv::mcp {
class Registry;
}  // namespace orv::mcp

namespace orv::room {

class ModelCalls;

// The room's settings from room.md (token_budget, approve_assignments,
// approve_commands, RoomSettings in types.h); a change applies from the next
// request on.
class RoomParts {
 public:
  virtual ~RoomParts() = default;

  // --- The team (constant after loading) -----------------------------------
  virtual const Config& config() const = 0;
  virtual const std::shared_ptr<agent::Agent>& master() const = 0;
  virtual const std::map<std::string, std::shared_ptr<agent::Agent>>& members() const = 0;
  virtual const std::vector<skill::Meta>& skillMeta() const = 0;
  virtual const std::string& systemRules() const = 0;
  // The team roster block of the prompts.
  virtual std::string buildTeamXML() const = 0;
  virtual RoomSettings settings() const = 0;

  // --- Events and stored rows -----------------------------------------------
  // Delivers the event and stores it when its type is stored (with the
  // running request's group). Every event of a room passes here; the
  // helpers below only build events for it.
  virtual void emit(Event e) = 0;
  // A "room_status" event.
  void setStatus(std::string_view status, std::string_view activeAgent, std::string_view action);
  // An "artifact" event (stored as its own row).
  void emitArtifact(std::string_view agentName, std::string_view filename, std::string_view title);
  // Shows a failure in the conversation: an "agent_message" from agent
  // "system" with role "error" and the text, stored like other messages
  // (in group groupID, or the running request's).
  void emitError(std::string_view text, int64_t groupID = 0);
  // The notice of a failed model call naming the agent and the error
  // (nothing for a cancelled one).
  void emitModelFailure(std::string_view agentName, const Error& err);
  // The usage of one model call; with the calls of a request, its spend.
  virtual void emitUsage(std::string_view agentName, const llm::Usage& usage,
                         const ModelCalls* request) = 0;
  // One message row of the running request (part type "text" or "document").
  virtual void storeMessage(std::string_view agentName, std::string_view role,
                            std::string_view content, std::string_view filename = {},
                            std::string_view partType = "text") = 0;
  // An entry of the day's history file.
  virtual void AppendHistory(std::string_view role, std::string_view agentName,
                             std::string_view content) = 0;

  // --- Documents --------------------------------------------------------------
  virtual Workspace& workspace() const = 0;
  // Writes a document with its events: the file (previous text kept as a
  // version), "workspace_file" and, with a title, "artifact". False when
  // not saved (a failure was shown).
  virtual bool saveDocument(std::string_view author, const std::string& name,
                            const std::string& content,
                            const std::optional<std::string>& artifactTitle) = 0;
  virtual const std::shared_ptr<ProjectTemplate>& projectTemplate() const = 0;
  virtual const Project& project() const = 0;

  // --- Conversations, tasks and memory ---------------------------------------
  virtual Conversation& conversation() const = 0;
  // The room's task list from the master's conversation.
  virtual void updateTasks(const std::vector<llm::ChatMessage>& msgs) = 0;
  // Updates a member's memory of a finished task in the background.
  virtual void rememberTask(std::shared_ptr<agent::Agent> member, std::string task,
                            std::string result) = 0;

  // --- Tools -------------------------------------------------------------------
  // Runs one tool call of a member (skill command or MCP tool); its result
  // text. What the call did goes to *run when given.
  virtual std::string executeToolCall(const Context& ctx, const llm::ToolCall& call,
                                      ToolRun* run = nullptr) = 0;
  // The MCP servers members may ask for (null: none).
  virtual const std::shared_ptr<mcp::Registry>& mcpServers() const = 0;
  // The time limit of one tool call in seconds.
  virtual int toolTimeoutSeconds() const = 0;

  // The clock of history entries and fallback file names.
  virtual std::time_t now() const = 0;
};

}  // namespace orv::room
