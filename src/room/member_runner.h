// The member runner: the one place where members start. Each assigned
// member runs on a thread of its own (status, "task_assign", its context,
// the workspace reads, the tool loop with its skill and MCP tools), its
// reply is routed into the workspace or the chat, delegations between
// members run as a second round, and the challengers review what the batch
// produced. No member starts once the request's token limit is reached.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "llm/types.h"
#include "room/types.h"

namespace orv::room {

class RoomParts;
class Turn;

class MemberRunner {
 public:
  // The members of `room` working for the request `turn`.
  MemberRunner(RoomParts& room, Turn& turn) : room_(room), turn_(turn) {}

  // What a member gets for one task: its system prompt, the task message
  // (workspace, an earlier document, the file to produce) and the template
  // file its reply goes into.
  struct MemberContext {
    std::string systemPrompt;
    std::string taskMessage;
    std::optional<ProjectFile> targetFile;
  };

  // Runs every assignment of a member in parallel (names that are no
  // member are skipped), then the second round of delegations; member →
  // result text.
  std::map<std::string, std::string> Run(const Context& ctx, const Assignments& assignments,
                                         SharedBoard& board, const std::string& skillXML);
  // The members that may challenge review the board and the workspace.
  void Challenge(const Context& ctx, SharedBoard& board, const std::string& skillXML);

  Turn& turn() { return turn_; }

  MemberContext buildContext(const std::string& member, const std::string& task,
                             const SharedBoard& board,
                             const std::vector<llm::ToolDefinition>& tools,
                             const std::string& skillXML);
  // The member's final reply; empty after a model error (whose "[error] ..."
  // line is then the member's result).
  std::string toolLoop(const Context& ctx, const std::string& name, agent::Agent& member,
                       std::vector<llm::ChatMessage>& msgs,
                       const std::vector<llm::ToolDefinition>& tools, BatchResults& results);
  // With approve_commands: asks the user before member `name` runs the
  // skill command of `call`; nothing when it may run, else the result for
  // the model (the refusal with its reason, or the stop).
  std::optional<std::string> askToRun(const std::string& name, const llm::ToolCall& call);
  // Puts a member's reply where it belongs and records it as the result.
  void routeOutput(const Context& ctx, const std::string& name, const std::string& task,
                   agent::Agent& member, const std::optional<ProjectFile>& targetFile,
                   const std::string& reply, SharedBoard& board, BatchResults& results);

 private:
  void secondRound(const Context& ctx, BatchResults& results, SharedBoard& board,
                   const std::vector<llm::ToolDefinition>& tools, const std::string& skillXML);

  RoomParts& room_;
  Turn& turn_;
};

}  // namespace orv::room
