// Members' MCP tools: the tools of the servers an agent names in its `mcp`
// list, offered in the member's tool loop beside the skills' tools and
// called through the room's MCP servers like a skill command (the same time
// limit, the same cut of the result, the same "[tool]" log lines).
#pragma once

#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "llm/types.h"
#include "mcp/registry.h"
#include "room/types.h"

namespace orv::room {

class RoomParts;

// The tools of the member's MCP servers, named apart from `tools`; empty for
// a member without MCP servers or a room without any.
mcp::ToolSet mcpToolsFor(const RoomParts& room, const Context& ctx, const agent::Agent& member,
                         const std::vector<llm::ToolDefinition>& tools);
// One call of an MCP tool of `set` by member `agent`: the result text for the
// model, or an error text in the style of the skill errors; cut like a
// skill's output. The server's progress is shown as "tool_progress" events.
// Whether it failed, and why, goes to *run when given.
std::string executeMcpToolCall(RoomParts& room, const Context& ctx, const mcp::ToolSet& set,
                               const llm::ToolCall& call, const std::string& agent,
                               ToolRun* run = nullptr);

}  // namespace orv::room
