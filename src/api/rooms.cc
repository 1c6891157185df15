// Room endpoints: the room listing, room creation, binding a room to an
// installed team and deleting a room.
#include <optional>
#include <string>
#include <vector>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/safe_name.h"
#include "base/sandbox.h"
#include "base/text.h"
#include "base/yaml.h"
#include "hub/team.h"

namespace orv::api {

namespace {

OrderedJson stringList(const std::vector<std::string>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// A list that was built by appending: null when nothing was appended.
OrderedJson appendedList(const std::vector<std::string>& items) {
  return items.empty() ? OrderedJson(nullptr) : stringList(items);
}

http::Response listRooms(Server& s) {
  OrderedJson list = nullptr;
  s.Rooms().ForEach([&](const std::string& id, const std::shared_ptr<room::Room>& r) {
    {
      const room::Config& cfg = r->config();
      std::string mode = r->parts().conversation().mode();
      OrderedJson info = OrderedJson::object();
      info["id"] = id;
      info["name"] = cfg.Name;
      info["type"] = cfg.Type;
      info["status"] = r->status().first;
      info["master"] = cfg.Master;
      info["members"] = appendedList(cfg.Members);
      info["color"] = cfg.Color;
      info["team"] = cfg.Team;
      info["mode"] = mode.empty() ? "plan" : mode;
      // The settings appear only when set.
      room::Room::Settings set = r->settings();
      if (set.tokenBudget > 0) info["token_budget"] = set.tokenBudget;
      if (set.approveAssignments) info["approve_assignments"] = true;
      if (set.approveCommands) info["approve_commands"] = true;
      // Only when skill commands are not confined as asked.
      if (const std::string& w = Sandbox().warning; !w.empty()) info["sandbox_warning"] = w;
      // Only a room that opened without its agents says why.
      if (!r->loadProblem().empty()) info["load_problem"] = r->loadProblem();
      list.push_back(std::move(info));
    }
  });
  return JsonResponse(200, list);
}

http::Response createRoom(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  const OrderedJson& body = *bound;
  room::Config cfg;
  for (auto [key, field] : {std::pair{"name", &cfg.Name},
                            {"type", &cfg.Type},
                            {"master", &cfg.Master},
                            {"color", &cfg.Color},
                            {"team", &cfg.Team}}) {
    if (auto ok = BodyString(body, key, *field); !ok) return std::move(ok).error();
  }
  if (auto ok = BodyStringList(body, "members", cfg.Members); !ok) return std::move(ok).error();
  if (cfg.Type.empty()) cfg.Type = "project";

  // The name is the directory name and the registry key.
  if (!IsSafeName(cfg.Name)) return ErrorResponse(400, "invalid room name");

  auto created = s.Rooms().Create(cfg);
  if (!created)
    return ErrorResponse(created.error().code() == ErrorCode::kConflict ? 409 : 500,
                         created.error().message());

  Json answer;
  answer["id"] = cfg.Name;
  return JsonResponse(201, answer);
}

http::Response setRoomTeam(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  const OrderedJson& body = *bound;
  std::string teamName;
  if (auto ok = BodyString(body, "team", teamName); !ok) return std::move(ok).error();
  auto roles = s.Rooms().Rebind(req.Param("id"), teamName);
  if (!roles)
    return ErrorResponse(roles.error().code() == ErrorCode::kNotFound ? 404 : 500,
                         roles.error().message());

  Json answer;
  answer["team"] = teamName;
  answer["master"] = roles->master;
  // Members appended one by one are null when none was; the rest of the
  // team list after its first agent is [] when empty.
  answer["members"] =
      roles->membersAppended && roles->members.empty() ? Json(nullptr) : Json(roles->members);
  return JsonResponse(200, answer);
}

// PUT /rooms/:id/settings {"token_budget": n, "approve_assignments": b,
// "approve_commands": b}: any key may be left out; the answer is the
// settings as they now are (approve_commands once it is on or was sent).
http::Response setRoomSettings(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  OrderedJson body = std::move(*bound);
  if (!body.is_object()) return ErrorResponse(400, "invalid request body");
  std::optional<http::Response> refused;
  auto set = s.Rooms().ChangeSettings(req.Param("id"), [&](room::RoomSettings& set) -> Status {
    if (auto v = body.find("token_budget"); v != body.end() && !v->is_null()) {
      if (!v->is_number_integer() || v->get<int64_t>() < 0) {
        refused = ErrorResponse(400, "token_budget must be a whole number, 0 or more");
        return Fail("refused");
      }
      set.tokenBudget = v->get<int64_t>();
    }
    if (auto v = body.find("approve_assignments"); v != body.end() && !v->is_null()) {
      if (!v->is_boolean()) {
        refused = ErrorResponse(400, "approve_assignments must be true or false");
        return Fail("refused");
      }
      set.approveAssignments = v->get<bool>();
    }
    if (auto v = body.find("approve_commands"); v != body.end() && !v->is_null()) {
      if (!v->is_boolean()) {
        refused = ErrorResponse(400, "approve_commands must be true or false");
        return Fail("refused");
      }
      set.approveCommands = v->get<bool>();
    }
    return {};
  });
  if (refused) return std::move(*refused);
  if (!set)
    return ErrorResponse(set.error().code() == ErrorCode::kNotFound ? 404 : 500,
                         set.error().message());
  Json answer;
  answer["token_budget"] = set->tokenBudget;
  answer["approve_assignments"] = set->approveAssignments;
  // Only once it was ever asked for: the answer stays as it was otherwise.
  if (set->approveCommands || body.contains("approve_commands"))
    answer["approve_commands"] = set->approveCommands;
  return JsonResponse(200, answer);
}

// Deletes a room (RoomRegistry::Delete), then disconnects its browsers.
http::Response deleteRoom(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  auto deleted = s.Rooms().Delete(id);
  if (!deleted && deleted.error().Is(ErrorCode::kNotFound))
    return ErrorResponse(404, "room not found");
  s.CloseRoomClients(id);
  if (!deleted) return ErrorResponse(500, deleted.error().message());
  return OkResponse();
}

}  // namespace

void RegisterRoomRoutes(Server& s, const AddRoute& add) {
  add("GET", "/rooms", [&s](const http::Request&) { return listRooms(s); });
  add("POST", "/rooms", [&s](const http::Request& req) { return createRoom(s, req); });
  add("PUT", "/rooms/:id/team", [&s](const http::Request& req) { return setRoomTeam(s, req); });
  add("PUT", "/rooms/:id/settings",
      [&s](const http::Request& req) { return setRoomSettings(s, req); });
  add("DELETE", "/rooms/:id", [&s](const http::Request& req) { return deleteRoom(s, req); });
}

}  // namespace orv::api
