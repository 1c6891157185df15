// Every configured MCP server, shared by all rooms, and the tools they give
// an agent: offered to the model under names of their own, called through
// the server that listed them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "llm/types.h"
#include "mcp/client.h"
#include "mcp/config.h"

namespace orv::mcp {

// The MCP tools of one agent for one run of its tool loop.
struct ToolSet {
  struct Target {
    std::string server;
    std::string tool;
    bool readResource = false;  // the server's resources/read, not a tool of it
  };
  std::vector<llm::ToolDefinition> definitions;
  std::map<std::string, Target> targets;  // offered name → server and tool

  bool Has(const std::string& name) const { return targets.contains(name); }
  // At most `max` tools: `tools` first, then these definitions in order.
  // The names of the tools past the limit go to *leftOut.
  std::vector<llm::ToolDefinition> Offer(const std::vector<llm::ToolDefinition>& tools, size_t max,
                                         std::vector<std::string>* leftOut) const;
};

class Registry {
 public:
  // Logs every skipped entry of the configuration ("[mcp] 配置跳过: …").
  explicit Registry(Config cfg);
  // Stops every server.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The tools of the named servers, in that order (a name given twice counts
  // once), named so that they differ from each other and from `taken` (the
  // names already offered, such as skill tools). Servers that do not run are
  // started, all at once; one that cannot be started, or is waiting to try
  // again after a failed start, is logged and left out. A name that is not
  // configured is logged once per process and ignored. A server that offers
  // resources also gives "mcp_<server>_read_resource" (argument "uri"), so
  // that the model can follow the resources its tools name.
  ToolSet ToolsFor(const Context& ctx, const std::vector<std::string>& servers,
                   const std::vector<llm::ToolDefinition>& taken,
                   std::chrono::milliseconds timeout);

  // Calls the tool behind `name` of `set` with these arguments (a JSON
  // object); the server's progress goes to `onProgress` while it runs.
  // Nothing when the name is not in `set`.
  std::optional<CallOutcome> Call(const Context& ctx, const ToolSet& set, const std::string& name,
                                  const Json& args, std::chrono::milliseconds timeout,
                                  const ProgressRoutes::Fn& onProgress = nullptr);

  // Every configured server in file order.
  std::vector<ServerInfo> Servers() const;

  // The tools of `set` that `agent`'s last tool loop could not be offered
  // (the names in `leftOut`, offered names; others are ignored). Replaces
  // what an earlier run of the agent left out.
  void NoteLeftOut(const std::string& agent, const ToolSet& set,
                   const std::vector<std::string>& leftOut);
  // Of `server`: agent → its tools (as the server names them) that its
  // last run left out; agents whose last run offered everything are absent.
  std::map<std::string, std::vector<std::string>> LeftOut(const std::string& server) const;
  bool Empty() const { return clients_.empty(); }

  // Ends every running server, all at once (a local one within two
  // seconds: Connection::Close); the registry stays usable.
  void StopAll();

 private:
  // Constant after construction; each client guards itself.
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, Client*> byName_;

  // Guards warned_: the unknown names already logged.
  Mutex warnedMu_;
  std::set<std::string> warned_ GUARDED_BY(warnedMu_);

  // Guards leftOut_: server → agent → tools left out of its last run.
  mutable Mutex leftOutMu_;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> leftOut_
      GUARDED_BY(leftOutMu_);
};

}  // namespace orv::mcp
