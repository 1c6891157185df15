// GET /rooms/:id/agents: who answers in a room, each agent with its
// provider, the model it calls and whether its key variable is set (never
// the key), master first.
#include <cstdlib>
#include <string>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/safe_name.h"
#include "room/room.h"

namespace orv::api {
namespace {

OrderedJson agentEntry(const std::string& name, const char* role, const agent::Agent& a) {
  const agent::Config& cfg = a.config();
  OrderedJson j;
  j["name"] = name;
  j["role"] = role;
  j["provider"] = cfg.Provider;
  j["model"] = a.client().model();
  j["base_url"] = a.client().base_url();
  j["api_key_env"] = cfg.APIKeyEnv;
  const char* key = cfg.APIKeyEnv.empty() ? nullptr : std::getenv(cfg.APIKeyEnv.c_str());
  j["api_key_set"] = key != nullptr && key[0] != '\0';
  return j;
}

http::Response roster(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  if (!IsSafeName(id)) return ErrorResponse(404, "room not found");
  auto r = s.Rooms().Find(id);
  if (!r) return ErrorResponse(404, "room not found");
  const room::RoomParts& parts = r->parts();
  OrderedJson list = OrderedJson::array();
  if (const auto& m = parts.master()) list.push_back(agentEntry(r->config().Master, "master", *m));
  for (const auto& [name, a] : parts.members())
    if (a) list.push_back(agentEntry(name, "member", *a));
  return JsonResponse(200, list);
}

}  // namespace

void RegisterRosterRoutes(Server& s, const AddRoute& add) {
  add("GET", "/rooms/:id/agents", [&s](const http::Request& req) { return roster(s, req); });
}

}  // namespace orv::api
