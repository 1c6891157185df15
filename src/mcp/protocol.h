// The MCP messages this client uses, over any transport: the initialize
// request, pages of tools/list, and the text a tools/call result gives the
// model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kClientName = "orvanta";
inline constexpr const char* kClientVersion = "0.1.0";

// A tool as the server lists it.
struct Tool {
  std::string name;
  std::string description;
  Json inputSchema;  // a JSON Schema object
};

// The params of "initialize": protocol version, no client capabilities, and
// the client's name and version.
Json InitializeParams();

// Checks the answer to "initialize": an object with a protocolVersion text.
// A version this client does not know is accepted (it only uses tools, which
// every version has) and returned so that the caller can log it.
Result<std::string> CheckInitializeResult(const Json& result);

// The params of one "tools/list" request: {"cursor": c} or none.
Json ToolsListParams(const std::optional<std::string>& cursor);

struct ToolsPage {
  std::vector<Tool> tools;
  std::optional<std::string> nextCursor;
};
// One page of "tools/list". Entries without a name text are left out; a
// missing or non-object inputSchema becomes an object schema without
// properties.
Result<ToolsPage> ParseToolsPage(const Json& result);

struct CallText {
  std::string text;  // the text content joined with line feeds
  bool isError = false;
};
// The text of a "tools/call" result: its text items (and the text of
// embedded resources) joined with line feeds; other items are named in
// brackets ("[image image/png]"). With no content at all, the
// structuredContent as JSON text.
Result<CallText> ParseCallResult(const Json& result);

}  // namespace orv::mcp
