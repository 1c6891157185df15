// The MCP messages this client uses, over any transport: the initialize
// request, pages of tools/list, tools/call with its progress, resources/read,
// and the text their results give the model.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kClientName = "orvanta";
inline constexpr const char* kClientVersion = "0.1.0";
// The versions a server may answer: their tools and resources are the same
// to this client.
inline constexpr std::array<std::string_view, 4> kSupportedVersions = {"2025-11-25", "2025-06-18",
                                                                       "2025-03-26", "2024-11-05"};

// A tool as the server lists it.
struct Tool {
  std::string name;
  std::string description;
  Json inputSchema;  // a JSON Schema object
};

// The params of "initialize": protocol version, no client capabilities, and
// the client's name and version.
Json InitializeParams();

// Checks the answer to "initialize": an object with a protocolVersion text
// that is one of kSupportedVersions; returns that version. Another version
// fails with "initialize: the server speaks protocol version V, which this
// client does not support".
Result<std::string> CheckInitializeResult(const Json& result);
// True when the answer to "initialize" declares the resources capability.
bool OffersResources(const Json& result);

// The params of one "tools/list" request: {"cursor": c} or none.
Json ToolsListParams(const std::optional<std::string>& cursor);

struct ToolsPage {
  std::vector<Tool> tools;
  std::optional<std::string> nextCursor;
  // Tools left out because they can only run as tasks.
  std::vector<std::string> taskOnly;
};
// One page of "tools/list". Entries without a name text are left out, and so
// are tools whose execution.taskSupport is "required" (named in taskOnly):
// this client calls tools directly. A missing or non-object inputSchema
// becomes an object schema without properties.
Result<ToolsPage> ParseToolsPage(const Json& result);

struct CallText {
  std::string text;  // the text content joined with line feeds
  bool isError = false;
};
// The text of a "tools/call" result: its items joined with line feeds. A
// text item is its text; an embedded text resource its URI in brackets on a
// line of its own, then its text ("[resource file:///a.txt text/plain]\n…");
// any other item is named in brackets with its URI, type and decoded size
// ("[image image/png, 68 bytes]", "[resource_link file:///b]",
// "[resource file:///c.gz application/gzip, 1024 bytes]"). With no content
// at all, the structuredContent as JSON text.
Result<CallText> ParseCallResult(const Json& result);

// The params of "tools/call": name, arguments and the progress token that
// the server's "notifications/progress" for this call will carry.
Json CallParams(const std::string& tool, const Json& args, const std::string& progressToken);

// One "notifications/progress": how far the request with `token` has come.
struct Progress {
  std::string token;  // a number token as its decimal text
  double progress = 0;
  std::optional<double> total;
  std::string message;
};
// Nothing when the params have no token or no numeric progress.
std::optional<Progress> ParseProgress(const Json& params);
// "3/5 copying" (with a total), "3 copying" (without), the message alone
// when the progress is 0 and a message is given.
std::string ProgressText(const Progress& p);

// The params of "resources/read" and the text its result gives the model:
// every item of `contents` as an embedded resource of a tool result is.
Json ReadResourceParams(const std::string& uri);
Result<std::string> ParseReadResourceResult(const Json& result);

}  // namespace orv::mcp
