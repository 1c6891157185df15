/*
 * Joins the configured clients into one set of tools per agent run and sends each call back to the
 * client it came from. ToolsFor asks the wanted clients in parallel, then names their tools one
 * after another and records in ToolSet::targets which server and tool each offered name stands
 * for; Call needs that same set to find its way back. Offer cuts the list to the limit, and the
 * names it leaves out can be handed to NoteLeftOut, which keeps them per server and agent for
 * LeftOut. The client tables do not change after construction, so only the warned names and the
 * left-out names need a mutex.
 */
#include "mcp/registry.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "mcp/names.h"

namespace orv::mcp {

std::vector<llm::ToolDefinition> ToolSet::Offer(const std::vector<llm::ToolDefinition>& tools,
                                                size_t max,
                                                std::vector<std::string>* leftOut) const {
  // With 3 tools, 4 definitions and a max of 5, the result holds the 3 tools and the first 2
  // definitions; the other 2 names are appended to leftOut, which is not cleared first.
  std::vector<llm::ToolDefinition> all;
  all.reserve(std::min(max, tools.size() + definitions.size()));
  for (const auto* list : {&tools, &definitions}) {
    for (const auto& t : *list) {
      if (all.size() < max) {
        all.push_back(t);
      } else if (leftOut) {
        leftOut->push_back(t.function.name);
      }
    }
  }
  return all;
}

void Registry::NoteLeftOut(const std::string& agent, const ToolSet& set,
                           const std::vector<std::string>& leftOut) {
  MutexLock lock(leftOutMu_);
  // The agent is removed under every server, not just those of this set, since its earlier run may
  // have used others. Servers left without agents go too, so no empty entries pile up.
  for (auto it = leftOut_.begin(); it != leftOut_.end();) {
    it->second.erase(agent);
    it = it->second.empty() ? leftOut_.erase(it) : std::next(it);
  }
  for (const auto& name : leftOut) {
    auto target = set.targets.find(name);
    // Offer may also report names from its `tools` argument; they have no target here and are
    // skipped.
    if (target == set.targets.end()) continue;
    // A resource reader has an empty tool name in its target, so its offered name stands in.
    leftOut_[target->second.server][agent].push_back(
        target->second.readResource ? name : target->second.tool);
  }
}

std::map<std::string, std::vector<std::string>> Registry::LeftOut(const std::string& server) const {
  MutexLock lock(leftOutMu_);
  auto it = leftOut_.find(server);
  return it == leftOut_.end() ? std::map<std::string, std::vector<std::string>>{} : it->second;
}

Registry::Registry(Config cfg) {
  for (const auto& e : cfg.errors) Logf("[mcp] 配置跳过: %s", e.c_str());
  for (auto& sc : cfg.servers) {
    // The first entry of a name wins; a later one gets no client.
    if (byName_.contains(sc.name)) continue;
    auto c = std::make_unique<Client>(std::move(sc));
    // The name is read from the client because sc has been moved from. The raw pointer stays valid
    // when clients_ grows, as only the unique_ptr moves.
    byName_[c->config().name] = c.get();
    clients_.push_back(std::move(c));
  }
}

Registry::~Registry() { StopAll(); }

void Registry::StopAll() {
  // In parallel: each stop may take its server's whole grace.
  std::vector<std::thread> stoppers;
  for (auto& c : clients_) {
    try {
      stoppers.emplace_back([client = c.get()] { client->Stop(); });
    } catch (const std::system_error&) {
      // Without a thread the stop runs right here: slower, but no server is skipped.
      c->Stop();
    }
  }
  for (auto& t : stoppers) t.join();
}

namespace {

// The definition of "mcp_<server>_read_resource", entered in `set`.
llm::ToolDefinition readResourceTool(const std::string& server, std::set<std::string>& names,
                                     ToolSet& set) {
  llm::ToolDefinition def;
  def.function.name = UniqueToolName(server, "read_resource", names);
  def.function.description = "Reads a resource of the MCP server " + server +
                             " by its URI, such as one that a tool result names.";
  def.function.parameters = DumpJson(
      Json{{"type", "object"},
           {"properties", {{"uri", {{"type", "string"}, {"description", "The resource's URI."}}}}},
           {"required", {"uri"}}});
  // The empty tool name is not used for calls: Call looks at the true flag first and takes the
  // ReadResource path.
  set.targets[def.function.name] = {server, "", true};
  return def;
}

}  // namespace

ToolSet Registry::ToolsFor(const Context& ctx, const std::vector<std::string>& servers,
                           const std::vector<llm::ToolDefinition>& taken,
                           std::chrono::milliseconds timeout) {
  // The configured servers named, each once, in order.
  std::vector<Client*> wanted;
  std::set<std::string> done;
  for (const auto& server : servers) {
    if (!done.insert(server).second) continue;
    auto it = byName_.find(server);
    if (it == byName_.end()) {
      MutexLock lock(warnedMu_);
      if (warned_.insert(server).second)
        Logf("[mcp] 未配置的 MCP 服务 %s，已忽略", Quote(server).c_str());
      continue;
    }
    wanted.push_back(it->second);
  }

  // Their tools, asked in parallel: a server that starts slowly does not
  // hold up the others.
  std::vector<Result<std::vector<Tool>>> lists(wanted.size(), Fail("not asked"));
  {
    std::vector<std::thread> askers;
    // The last server is asked on the calling thread, so three servers need two extra threads.
    // Written as i + 1 because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < wanted.size(); ++i) {
      try {
        askers.emplace_back([&, i] { lists[i] = wanted[i]->Tools(ctx, timeout); });
      } catch (const std::system_error&) {
        lists[i] = wanted[i]->Tools(ctx, timeout);
      }
    }
    if (!wanted.empty()) lists.back() = wanted.back()->Tools(ctx, timeout);
    // The threads hold references to locals and to ctx, so they must end before this function goes
    // on.
    for (auto& t : askers) t.join();
  }

  ToolSet set;
  std::set<std::string> names;
  // Seeded before any MCP name is made, so that a clash changes the MCP name and not the one
  // already offered.
  for (const auto& t : taken) names.insert(t.function.name);
  // Naming follows the order of `servers`, not the order of the answers, so the "_2" suffixes do
  // not depend on which server was faster.
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string& server = wanted[i]->config().name;
    if (!lists[i]) {
      // A failed start is logged by the client; a server waiting to retry
      // is named here, once per run.
      if (lists[i].error().Is(ErrorCode::kLimit))
        Logf("[mcp %s] 本次运行不提供其工具: %s", server.c_str(),
             lists[i].error().message().c_str());
      continue;
    }
    for (const auto& t : *lists[i]) {
      llm::ToolDefinition def;
      def.function.name = UniqueToolName(server, t.name, names);
      def.function.description = t.description;
      def.function.parameters = DumpJson(t.inputSchema);
      set.targets[def.function.name] = {server, t.name};
      set.definitions.push_back(std::move(def));
    }
    // Comes after the server's own tools: if "files" lists a tool read_resource, that one keeps
    // "mcp_files_read_resource" and this one gets "_2" appended.
    if (wanted[i]->OffersResources())
      set.definitions.push_back(readResourceTool(server, names, set));
  }
  return set;
}

std::optional<CallOutcome> Registry::Call(const Context& ctx, const ToolSet& set,
                                          const std::string& name, const Json& args,
                                          std::chrono::milliseconds timeout,
                                          const ProgressRoutes::Fn& onProgress) {
  auto target = set.targets.find(name);
  if (target == set.targets.end()) return std::nullopt;
  auto client = byName_.find(target->second.server);
  if (client == byName_.end()) return std::nullopt;
  if (target->second.readResource) {
    // A bad uri is answered here as a tool error, without a request to the server. onProgress is
    // not used on this path.
    auto uri = args.find("uri");
    if (uri == args.end() || !uri->is_string() || uri->get<std::string>().empty())
      return CallOutcome{CallOutcome::Kind::kToolError, "the argument \"uri\" must be a text", 0};
    return client->second->ReadResource(ctx, uri->get<std::string>(), timeout);
  }
  return client->second->Call(ctx, target->second.tool, args, timeout, onProgress);
}

std::vector<ServerInfo> Registry::Servers() const {
  std::vector<ServerInfo> out;
  for (const auto& c : clients_) out.push_back(c->Info());
  return out;
}

}  // namespace orv::mcp
