// Members' MCP tools: the tools of the servers an agent names in its `mcp`
// list, offered beside the skills' tools and called through the server.
#include "room/mcp_tools.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "room/parts.h"

namespace orv::room {

namespace {

// Bytes of a tool result handed back to the model, as for skill commands.
constexpr size_t kMaxToolResultBytes = 10000;

}  // namespace

mcp::ToolSet mcpToolsFor(const RoomParts& room, const Context& ctx, const agent::Agent& member,
                         const std::vector<llm::ToolDefinition>& tools) {
  // Both cases return an empty set, so the caller can offer its other tools without a special
  // case.
  const auto& servers = room.mcpServers();
  if (!servers || member.config().Mcp.empty()) return {};
  return servers->ToolsFor(ctx, member.config().Mcp, tools,
                           std::chrono::seconds(room.toolTimeoutSeconds()));
}

// One string carries success and failure alike. An argument error fills `result` before the call
// and thereby skips it, and failures are recognised by their prefix at the end, so a new kind of
// failure must start with one of the two prefixes to be reported in *run.
std::string executeMcpToolCall(RoomParts& room, const Context& ctx, const mcp::ToolSet& set,
                               const llm::ToolCall& call, const std::string& agent, ToolRun* run) {
  const auto& servers = room.mcpServers();
  const std::string& name = call.function.name;
  Logf("[tool] 执行: %s, 参数: %s", name.c_str(), call.function.arguments.c_str());

  std::string result;
  Json args = Json::object();
  // Blank arguments count as an empty object, so a tool without parameters can be called with an
  // empty string.
  if (!Trim(call.function.arguments).empty()) {
    auto parsed = ParseJson(call.function.arguments);
    if (!parsed) {
      result = "参数解析错误: " + parsed.error().message();
    } else if (!parsed->is_object()) {
      // Valid JSON is not enough: "[1,2]" parses but is refused here, and the server is not
      // called.
      result = "参数解析错误: arguments are not a JSON object";
    } else {
      args = std::move(*parsed);
    }
  }

  if (result.empty()) {
    const int timeoutS = room.toolTimeoutSeconds();
    const auto target = set.targets.find(name);
    // The callback holds references to this function's parameters and locals, so it is valid only
    // while this function runs.
    auto onProgress = [&room, &agent, &name](const mcp::Progress& p) {
      Event e;
      e.Type = event::kToolProgress;
      e.Agent = agent;
      e.Action = name;
      e.Content = mcp::ProgressText(p);
      e.NoStore = true;
      room.emit(std::move(e));
    };
    // A room without servers gives no outcome and ends in the same "unknown tool" text as a name
    // that cannot be called.
    auto outcome =
        servers ? servers->Call(ctx, set, name, args, std::chrono::seconds(timeoutS), onProgress)
                : std::nullopt;
    using Kind = mcp::CallOutcome::Kind;
    if (!outcome) {
      result = "工具执行错误: 未知的工具 " + name;
    } else {
      // Relies on Call giving an outcome only for a name that is in set.targets; `target` is not
      // compared with end() here.
      const std::string& server = target->second.server;
      switch (outcome->kind) {
        case Kind::kOk:
          result = std::move(outcome->text);
          break;
        case Kind::kToolError:
          // The reason stands on the first line and the tool's output below it, because run->error
          // keeps only the first line.
          result = "工具执行错误: 工具报告失败\n输出:\n" + outcome->text;
          break;
        case Kind::kRpcError:
          result = Sprintf("工具执行错误: MCP 服务 %s 返回错误 %d: %s", server.c_str(),
                           outcome->code, outcome->text.c_str());
          break;
        case Kind::kTimeout:
          result = Sprintf("工具执行错误: 调用超时（%d 秒）已取消", timeoutS);
          break;
        case Kind::kCancelled:
          result = "工具执行错误: 已取消";
          break;
        case Kind::kUnavailable:
          result = Sprintf("工具执行错误: MCP 服务 %s 不可用: %s", server.c_str(),
                           outcome->text.c_str());
          break;
      }
    }
  }

  if (run) {
    // Every failure is told by its prefix; its first line says why.
    for (std::string_view prefix : {"工具执行错误: ", "参数解析错误: "}) {
      if (!result.starts_with(prefix)) continue;
      std::string_view why = std::string_view(result).substr(prefix.size());
      run->failed = true;
      // For "工具执行错误: 工具报告失败\n输出:\n..." the error becomes "工具报告失败". Without a line break find gives
      // npos and the whole rest is taken.
      run->error = std::string(why.substr(0, why.find('\n')));
    }
  }
  // Cut only after run->error was taken from the full text. The closing note is added on top, so
  // the returned text can be slightly longer than kMaxToolResultBytes.
  if (result.size() > kMaxToolResultBytes) {
    result = std::string(CutBytes(result, kMaxToolResultBytes)) + "\n... (输出已截断)";
  }
  Logf("[tool] 结果 (%d 字符): %s", static_cast<int>(result.size()),
       std::string(TruncateChars(result, 200)).c_str());
  return result;
}

}  // namespace orv::room
