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

// room.md of a configuration, built line by line. A value is written plain
// unless YAML would read it back as something else ("#fff" as a comment,
// "null", "12"); then it is double-quoted.
std::string RoomFileText(const room::Config& cfg) {
  std::string out = "---\n";
  out += "name: " + YamlScalar(cfg.Name) + "\n";
  out += "type: " + YamlScalar(cfg.Type) + "\n";
  out += "master: " + YamlScalar(cfg.Master) + "\n";
  out += "color: " + YamlScalar(cfg.Color) + "\n";
  out += "team: " + YamlScalar(cfg.Team) + "\n";
  out += "members:\n";
  for (const auto& m : cfg.Members) out += "  - " + YamlScalar(m) + "\n";
  if (cfg.TokenBudget > 0) out += "token_budget: " + std::to_string(cfg.TokenBudget) + "\n";
  if (cfg.ApproveAssignments) out += "approve_assignments: true\n";
  if (cfg.ApproveCommands) out += "approve_commands: true\n";
  out += "---\n";
  return out;
}

namespace {

// Writes room.md into the room directory; a failed write is ignored.
void writeRoomFile(const std::filesystem::path& roomDir, const room::Config& cfg) {
  (void)WriteFile(roomDir / "room.md", RoomFileText(cfg));
}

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
  http::Response resp;
  s.withRooms([&](const Server::RoomMap& rooms) {
    OrderedJson list = nullptr;
    for (const auto& [id, r] : rooms) {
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
      list.push_back(std::move(info));
    }
    resp = JsonResponse(200, list);
  });
  return resp;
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

  std::filesystem::path roomDir = s.RoomsDir() / cfg.Name;
  (void)MakeDirs(roomDir / "workspace");
  (void)MakeDirs(roomDir / "history");
  writeRoomFile(roomDir, cfg);

  auto loaded = room::Room::Load(roomDir, s.AgentsDir(), s.SkillsDir());
  if (!loaded) return ErrorResponse(500, loaded.error().message());
  std::shared_ptr<room::Room> r = std::move(*loaded);
  s.wireRoom(*r);
  s.withRoomsWrite([&](Server::RoomMap& rooms) { rooms[cfg.Name] = r; });
  s.syncSchedulerRooms();

  Json answer;
  answer["id"] = cfg.Name;
  return JsonResponse(201, answer);
}

// The team's agents sorted into master and members: an agent whose AGENT.md
// contains "role: master" becomes the master (a later one replaces an
// earlier one, which then goes into neither list); all others are appended
// to the members.
struct TeamRoles {
  std::string master;
  std::vector<std::string> members;
  bool membersAppended = true;  // false when the members are the rest of the team list
};

TeamRoles pickTeamRoles(const std::filesystem::path& teamAgentsDir,
                        const std::vector<std::string>& agents) {
  TeamRoles roles;
  bool found = false;
  for (const auto& name : agents) {
    bool marked = false;
    if (IsSafeName(name)) {
      if (auto text = ReadDefinitionFile(teamAgentsDir / name / "AGENT.md"))
        marked = text->find("role: master") != std::string::npos;
    }
    if (marked) {
      roles.master = name;
      found = true;
    } else {
      roles.members.push_back(name);
    }
  }
  if (!found && !agents.empty()) {
    roles.master = agents.front();
    roles.members.assign(agents.begin() + 1, agents.end());
    roles.membersAppended = false;
  }
  return roles;
}

http::Response setRoomTeam(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  const OrderedJson& body = *bound;
  std::string teamName;
  if (auto ok = BodyString(body, "team", teamName); !ok) return std::move(ok).error();
  std::string id = req.Param("id");

  // The team is checked before the room.
  if (!IsSafeName(teamName)) return ErrorResponse(404, "team not found");
  auto team = hub::loadTeam(s.TeamsDir() / teamName / "team.yaml");
  if (!team) return ErrorResponse(404, "team not found");

  std::optional<http::Response> failure;
  TeamRoles roles;
  // The write lock is held from the lookup until the new room is in the
  // registry, so concurrent bindings and creations are serialised.
  s.withRoomsWrite([&](Server::RoomMap& rooms) {
    auto it = rooms.find(id);
    if (it == rooms.end()) {
      failure = ErrorResponse(404, "room not found");
      return;
    }
    const std::shared_ptr<room::Room>& old = it->second;
    roles = pickTeamRoles(s.AgentsDir() / teamName, team->Agents);

    room::Config cfg = old->config();
    room::Room::Settings set = old->settings();
    cfg.TokenBudget = set.tokenBudget;
    cfg.ApproveAssignments = set.approveAssignments;
    cfg.ApproveCommands = set.approveCommands;
    cfg.Team = teamName;
    cfg.Master = roles.master;
    cfg.Members = roles.members;
    writeRoomFile(old->dir(), cfg);

    auto loaded = room::Room::Load(old->dir(), s.AgentsDir(), s.SkillsDir());
    if (!loaded) {
      failure = ErrorResponse(500, loaded.error().message());
      return;
    }
    s.wireRoom(**loaded);
    it->second = std::move(*loaded);
  });
  if (failure) return std::move(*failure);
  s.syncSchedulerRooms();

  Json answer;
  answer["team"] = teamName;
  answer["master"] = roles.master;
  // Members appended one by one are null when none was; the rest of the
  // team list after its first agent is [] when empty.
  answer["members"] =
      roles.membersAppended && roles.members.empty() ? Json(nullptr) : Json(roles.members);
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
  std::optional<http::Response> failure;
  room::Room::Settings set;
  std::shared_ptr<room::Room> target;
  // Under the registry's write lock, like the other changes of room.md.
  s.withRoomsWrite([&](Server::RoomMap& rooms) {
    auto it = rooms.find(req.Param("id"));
    if (it == rooms.end()) {
      failure = ErrorResponse(404, "room not found");
      return;
    }
    target = it->second;
    set = target->settings();
    if (auto v = body.find("token_budget"); v != body.end() && !v->is_null()) {
      if (!v->is_number_integer() || v->get<int64_t>() < 0) {
        failure = ErrorResponse(400, "token_budget must be a whole number, 0 or more");
        return;
      }
      set.tokenBudget = v->get<int64_t>();
    }
    if (auto v = body.find("approve_assignments"); v != body.end() && !v->is_null()) {
      if (!v->is_boolean()) {
        failure = ErrorResponse(400, "approve_assignments must be true or false");
        return;
      }
      set.approveAssignments = v->get<bool>();
    }
    if (auto v = body.find("approve_commands"); v != body.end() && !v->is_null()) {
      if (!v->is_boolean()) {
        failure = ErrorResponse(400, "approve_commands must be true or false");
        return;
      }
      set.approveCommands = v->get<bool>();
    }
    room::Config cfg = target->config();
    cfg.TokenBudget = set.tokenBudget;
    cfg.ApproveAssignments = set.approveAssignments;
    cfg.ApproveCommands = set.approveCommands;
    if (auto w = WriteFile(target->dir() / "room.md", RoomFileText(cfg)); !w) {
      failure = ErrorResponse(500, w.error().message());
      return;
    }
    target->setSettings(set);
  });
  if (failure) return std::move(*failure);
  Json answer;
  answer["token_budget"] = set.tokenBudget;
  answer["approve_assignments"] = set.approveAssignments;
  // Only once it was ever asked for: the answer stays as it was otherwise.
  if (set.approveCommands || body.contains("approve_commands"))
    answer["approve_commands"] = set.approveCommands;
  return JsonResponse(200, answer);
}

// Deletes a room. Under the registry's write lock (so that no reload brings
// it back) the room leaves the registry, its running work is stopped for
// good and its directory is removed; then it leaves the scheduler's table,
// its browsers are disconnected and its rows are deleted. A directory with
// a room.md that failed to load counts as a room too.
http::Response deleteRoom(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  if (!IsSafeName(id)) return ErrorResponse(404, "room not found");
  const std::filesystem::path roomDir = s.RoomsDir() / id;

  bool found = false;
  std::error_code removeError;
  s.withRoomsWrite([&](Server::RoomMap& rooms) {
    auto it = rooms.find(id);
    if (it != rooms.end()) {
      it->second->Stop();
      it->second->Close();
      rooms.erase(it);
      found = true;
    } else {
      found = Exists(roomDir / "room.md");
    }
    if (found) std::filesystem::remove_all(roomDir, removeError);
  });
  if (!found) return ErrorResponse(404, "room not found");
  s.syncSchedulerRooms();
  s.CloseRoomClients(id);
  if (const auto& st = s.Store()) {
    if (auto deleted = st->DeleteRoomRows(id); !deleted)
      return ErrorResponse(500, "delete room rows: " + deleted.error().message());
  }
  if (removeError) return ErrorResponse(500, "remove room directory: " + removeError.message());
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
