// The names under which MCP tools are offered to the model. Models accept
// function names of 1 to 64 characters from [A-Za-z0-9_-]; a tool `read` of
// the server `files` is offered as "mcp_files_read".
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orv::mcp {

inline constexpr size_t kMaxToolName = 64;

// True for a configured server name: 1 to 32 characters from [A-Za-z0-9_-].
bool IsServerName(std::string_view name);

// "mcp_<server>_<tool>" with every character outside [A-Za-z0-9_-] replaced
// by "_"; a name longer than 64 characters is cut to 55 and gets "_" and
// 8 hex digits of a hash of server and tool, so that cut names stay apart.
std::string ToolName(std::string_view server, std::string_view tool);

// ToolName made unique against `taken` (which it extends): a name already
// taken gets "_2", "_3", … (cut so that it still fits 64 characters).
std::string UniqueToolName(std::string_view server, std::string_view tool,
                           std::set<std::string>& taken);

}  // namespace orv::mcp
