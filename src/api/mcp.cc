// MCP server endpoint: the configured servers with their state, their tools
// (as last listed) and the agents that ask for them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "mcp/names.h"

namespace orv::api {
namespace {

// Server name → the agents whose AGENT.md names it under `mcp`: agents at
// the top of the agents directory by their directory name, team agents as
// "team/name". Agents that do not parse are left out.
std::map<std::string, std::vector<std::string>> agentsByServer(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto visit = [&out](const std::filesystem::path& agentDir, const std::string& label) {
    auto text = ReadFile(agentDir / "AGENT.md");
    if (!text) return false;
    if (auto parsed = agent::ParseAgentMd(*text)) {
      std::vector<std::string> seen;
      for (const auto& server : parsed->first.Mcp) {
        if (std::find(seen.begin(), seen.end(), server) != seen.end()) continue;
        seen.push_back(server);
        out[server].push_back(label);
      }
    }
    return true;
  };
  auto entries = ListDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    if (visit(dir / e.name, e.name)) continue;
    // Not an agent itself: a team directory of agents.
    if (auto inner = ListDir(dir / e.name)) {
      for (const auto& a : *inner)
        if (a.is_dir) visit(dir / e.name / a.name, e.name + "/" + a.name);
    }
  }
  return out;
}

http::Response listServers(Server& s) {
  auto users = agentsByServer(s.AgentsDir());
  OrderedJson list = OrderedJson::array();
  for (const auto& info : s.Mcp()->Servers()) {
    OrderedJson j = OrderedJson::object();
    j["name"] = info.name;
    j["transport"] = info.transport;
    j["command"] = info.command;
    j["state"] = mcp::StateName(info.state);
    j["error"] = info.error;
    j["pid"] = info.pid;
    j["starts"] = info.starts;
    j["listed"] = info.listed;
    j["retry_in_s"] = info.retry_in_s;
    OrderedJson tools = OrderedJson::array();
    for (const auto& t : info.tools) {
      OrderedJson tj = OrderedJson::object();
      tj["name"] = t.name;
      tj["tool_name"] = mcp::ToolName(info.name, t.name);
      tj["description"] = t.description;
      tools.push_back(std::move(tj));
    }
    j["tools"] = std::move(tools);
    OrderedJson agents = OrderedJson::array();
    if (auto it = users.find(info.name); it != users.end())
      for (const auto& a : it->second) agents.push_back(a);
    j["agents"] = std::move(agents);
    // Tools the last run of an agent could not be offered (over the limit
    // of one call), by agent; only when there are any.
    if (auto left = s.Mcp()->LeftOut(info.name); !left.empty()) {
      OrderedJson lj = OrderedJson::array();
      for (const auto& [agent, names] : left)
        lj.push_back(OrderedJson{{"agent", agent}, {"tools", names}});
      j["left_out"] = std::move(lj);
    }
    list.push_back(std::move(j));
  }
  return JsonResponse(200, list);
}

}  // namespace

void RegisterMcpRoutes(Server& s, const AddRoute& add) {
  add("GET", "/mcp/servers", [&s](const http::Request&) { return listServers(s); });
}

}  // namespace orv::api
