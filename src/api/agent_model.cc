// PUT /rooms/:id/agents/:agent/model {"model": m}: changes the model of one
// of a room's agents from the room. The agent's AGENT.md gets the new
// `model` (nothing else in it changes), and every room with that agent is
// reloaded, which takes effect after the request it is running (the room
// registry's replacement). Answers {"agent", "model", "rooms"} with the ids
// of the rooms reloaded.
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "room/utils.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;

// The directory of the room's agent `name`, or empty when the room has none
// of that name.
fs::path agentDir(const fs::path& agentsDir, const room::Config& cfg, const std::string& name) {
  bool ofRoom = name == cfg.Master;
  for (const auto& m : cfg.Members) ofRoom = ofRoom || m == name;
  if (!ofRoom || name.empty()) return {};
  return room::resolveAgentPath(agentsDir, cfg.Team, name).lexically_normal();
}

http::Response setAgentModel(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  std::string model;
  if (auto ok = BodyString(*bound, "model", model); !ok) return std::move(ok).error();
  auto r = s.Rooms().Find(req.Param("id"));
  if (!r) return ErrorResponse(404, "room not found");
  const std::string name = req.Param("agent");
  const fs::path dir = agentDir(s.AgentsDir(), r->config(), name);
  if (dir.empty()) return ErrorResponse(404, "agent not found");

  auto text = ReadFileLimited(dir / "AGENT.md", s.settings().maxFileBytes);
  if (!text) return ErrorResponse(404, "agent not found");
  auto edited = agent::WithModel(*text, model);
  if (!edited) {
    const Error& e = edited.error();
    return ErrorResponse(e.code() == ErrorCode::kInvalid ? 400 : 500, e.message());
  }
  if (auto w = WriteFile(dir / "AGENT.md", *edited); !w)
    return ErrorResponse(500, w.error().message());

  auto reloaded = s.Rooms().ReloadWhere([&](const room::Room& other) {
    const room::Config& cfg = other.config();
    if (agentDir(s.AgentsDir(), cfg, cfg.Master) == dir) return true;
    for (const auto& m : cfg.Members)
      if (agentDir(s.AgentsDir(), cfg, m) == dir) return true;
    return false;
  });
  Json answer;
  answer["agent"] = name;
  answer["model"] = model;
  answer["rooms"] = reloaded;
  return JsonResponse(200, answer);
}

}  // namespace

void RegisterAgentModelRoutes(Server& s, const AddRoute& add) {
  add("PUT", "/rooms/:id/agents/:agent/model",
      [&s](const http::Request& req) { return setAgentModel(s, req); });
}

}  // namespace orv::api
