// Team endpoints: installing teams from Git or an uploaded ZIP archive,
// listing and showing them, editing their agents' files and knowledge,
// updating and deleting them.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/http/multipart.h"
#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/nfc.h"
#include "base/safe_name.h"
#include "hub/install.h"
#include "hub/team.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;

// The cause is not passed on; the client gets only this fixed text.
http::Response internalError() { return http::MessageResponse(500, "Internal Server Error"); }

// A list that was built by appending: null when it stayed empty.
Json appendedList(const std::vector<std::string>& items) {
  // Clients therefore see null for a team without agents, and an array such as ["a"] otherwise.
  return items.empty() ? Json(nullptr) : Json(items);
}

// The summary of a team record; `id` only in the listing.
Json teamSummary(const hub::Team& t, const std::string* id) {
  Json j;
  j["agents"] = appendedList(t.Agents);
  j["author"] = t.Author;
  j["description"] = t.Description;
  if (id != nullptr) j["id"] = *id;
  j["installed_at"] = t.InstalledAt;
  j["name"] = t.Name;
  j["repo_url"] = t.RepoURL;
  j["skills"] = appendedList(t.Skills);
  j["updated_at"] = t.UpdatedAt;
  return j;
}

// The record that an installation returns, under its field names. The
// hub's lists are created empty, so an empty list is []. Files the user
// edited that the installation kept follow as "Kept" when there are any.
OrderedJson installResult(const hub::Team& t, const std::vector<std::string>& kept) {
  OrderedJson j = OrderedJson::object();
  j["Name"] = t.Name;
  j["Description"] = t.Description;
  j["Author"] = t.Author;
  j["RepoURL"] = t.RepoURL;
  j["Agents"] = OrderedJson(t.Agents);
  j["Skills"] = OrderedJson(t.Skills);
  j["InstalledAt"] = t.InstalledAt;
  j["UpdatedAt"] = t.UpdatedAt;
  if (!kept.empty()) j["Kept"] = OrderedJson(kept);
  return j;
}

// Percent-decodes a path element; a malformed escape gives "".
std::string decodeStrict(std::string_view s) {
  // Returns -1 for a character that is no hex digit, since 0 is a valid digit value.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "%4" has length 2, so at i = 0 the test 2 >= 2 ends the
    // decoding.
    if (i + 2 >= s.size()) return "";
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return "";
    // "%2F" gives 2 * 16 + 15 = 47, which is "/". Callers must check the decoded text, not the
    // escaped one.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

http::Response hubInstall(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  std::string repo;
  if (auto ok = BodyString(*bound, "repo", repo); !ok) return std::move(ok).error();
  std::vector<std::string> kept;
  auto team = hub::Install(repo, s.AgentsDir(), s.SkillsDir(), s.TeamsDir(), &kept);
  if (!team) return ErrorResponse(500, team.error().message());
  s.Rooms().ReloadAll();
  return JsonResponse(200, installResult(*team, kept));
}

http::Response hubInstallZIP(Server& s, const http::Request& req) {
  auto parts = http::ParseMultipart(req.Header("Content-Type"), req.body);
  const http::FormPart* file = parts ? http::FindFile(*parts, "file") : nullptr;
  if (file == nullptr) return ErrorResponse(400, "no file uploaded");

  // The installation name comes from the upload's file name, so the copy
  // keeps its last path element.
  std::string name = file->filename;
  if (auto sep = name.find_last_of("/\\"); sep != std::string::npos) name = name.substr(sep + 1);
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid file name");

  // A private directory per request, removed on every way out.
  auto tmp = TempDir::Create("orvanta-upload-");
  if (!tmp) return internalError();
  fs::path archive = tmp->path() / name;
  if (!WriteFile(archive, file->data)) return internalError();

  // With "?check=1" a re-upload over an installed team first lists the
  // installed files it would overwrite with another text (the user's edits):
  // 409 {"error", "files"} and nothing written. Without it the upload
  // installs as it always did.
  if (req.Query("check") == "1") {
    auto changed =
        hub::ChangedByZIP(archive, s.AgentsDir(), s.SkillsDir(), s.TeamsDir(), s.settings().zip);
    if (!changed) return ErrorResponse(500, changed.error().message());
    if (!changed->empty()) {
      Json conflict;
      conflict["error"] = "team files changed";
      conflict["files"] = *changed;
      return JsonResponse(409, conflict);
    }
  }

  std::vector<std::string> kept;
  auto team =
      hub::InstallZIP(archive, s.AgentsDir(), s.SkillsDir(), s.TeamsDir(), s.settings().zip, &kept);
  if (!team) return ErrorResponse(500, team.error().message());
  s.Rooms().ReloadAll();
  return JsonResponse(200, installResult(*team, kept));
}

http::Response listTeams(Server& s) {
  auto entries = ListDir(s.TeamsDir());
  if (!entries) return JsonResponse(200, Json::array());
  // Starts as null, and the first push_back turns it into an array. A readable directory without
  // teams thus answers null, while an unreadable one answers [] above.
  Json list = nullptr;
  for (const auto& entry : *entries) {
    if (!entry.is_dir) continue;
    auto team = hub::loadTeam(s.TeamsDir() / entry.name / "team.yaml");
    // A directory without a loadable team.yaml is left out and does not fail the listing.
    if (!team) continue;
    list.push_back(teamSummary(*team, &entry.name));
  }
  return JsonResponse(200, list);
}

http::Response getTeam(Server& s, const http::Request& req) {
  std::string name = NameIn(s.TeamsDir(), req.Param("name"));
  if (!IsSafeName(name)) return ErrorResponse(404, "team not found");
  auto team = hub::loadTeam(s.TeamsDir() / name / "team.yaml");
  if (!team) return ErrorResponse(404, "team not found");
  return JsonResponse(200, teamSummary(*team, nullptr));
}

// The file of a team agent named by the request, or nothing when a part of
// it is unsafe.
std::optional<fs::path> teamAgentFile(Server& s, const http::Request& req) {
  std::string name = NameIn(s.TeamsDir(), req.Param("name"));
  std::string agent = decodeStrict(req.Param("agent"));
  std::string file = req.Param("file");
  if (file.starts_with("/")) file.erase(0, 1);
  if (!IsSafeName(name) || !IsSafeName(agent)) return std::nullopt;
  return SafeJoin(s.AgentsDir() / name / agent, file);
}

http::Response contentResponse(const std::string& text) {
  Json j;
  j["content"] = text;
  return JsonResponse(200, j);
}

// Binds {"content": text}; the error is the router's answer.
std::expected<std::string, http::Response> bindContent(const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::unexpected(std::move(bound).error());
  std::string content;
  // `content` is filled through the reference, and a failed lookup ends with the response that
  // BodyString prepared.
  if (auto ok = BodyString(*bound, "content", content); !ok)
    return std::unexpected(std::move(ok).error());
  return content;
}

// A team file's text as {"content"}; `path` is nothing for an unsafe name.
http::Response readTeamFile(Server& s, const std::optional<fs::path>& path) {
  if (!path) return ErrorResponse(404, "file not found");
  auto text = ReadFileLimited(*path, s.settings().maxFileBytes);
  if (!text && text.error().Is(ErrorCode::kTooLarge))
    return FileTooLargeResponse(s.settings().maxFileBytes);
  if (!text) return ErrorResponse(404, "file not found");
  return contentResponse(*text);
}

// Writes {"content"} of the request to a team file; `unsafe` is the answer's
// text for an unsafe name.
http::Response writeTeamFile(const http::Request& req, const std::optional<fs::path>& path,
                             const char* unsafe) {
  if (!path) return ErrorResponse(400, unsafe);
  auto content = bindContent(req);
  if (!content) return std::move(content).error();
  if (!MakeDirs(path->parent_path()) || !WriteFile(*path, *content)) return internalError();
  return OkResponse();
}

http::Response getTeamAgentFile(Server& s, const http::Request& req) {
  return readTeamFile(s, teamAgentFile(s, req));
}

http::Response saveTeamAgentFile(Server& s, const http::Request& req) {
  return writeTeamFile(req, teamAgentFile(s, req), "invalid file path");
}

http::Response listTeamKnowledge(Server& s, const http::Request& req) {
  std::string name = NameIn(s.TeamsDir(), req.Param("name"));
  if (!IsSafeName(name)) return JsonResponse(200, Json::array());
  auto entries = ListDir(s.AgentsDir() / name / "knowledge");
  if (!entries) return JsonResponse(200, Json::array());
  Json list = nullptr;
  for (const auto& entry : *entries) {
    if (entry.is_dir || entry.name.starts_with(".")) continue;
    list.push_back(entry.name);
  }
  return JsonResponse(200, list);
}

// The knowledge file named by the request, or nothing when unsafe.
std::optional<fs::path> knowledgeFile(Server& s, const http::Request& req) {
  std::string name = NameIn(s.TeamsDir(), req.Param("name"));
  std::string file = req.Param("file");
  if (!IsSafeName(name) || !IsSafeName(file)) return std::nullopt;
  return s.AgentsDir() / name / "knowledge" / file;
}

http::Response getTeamKnowledgeFile(Server& s, const http::Request& req) {
  return readTeamFile(s, knowledgeFile(s, req));
}

http::Response saveTeamKnowledgeFile(Server& s, const http::Request& req) {
  return writeTeamFile(req, knowledgeFile(s, req), "invalid file name");
}

http::Response updateTeam(Server& s, const http::Request& req) {
  std::string name = NameIn(s.TeamsDir(), req.Param("name"));
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid team name");
  std::vector<std::string> kept;
  auto team = hub::Update(name, s.AgentsDir(), s.SkillsDir(), s.TeamsDir(), &kept);
  if (!team) return ErrorResponse(400, team.error().message());

  // Only the rooms bound to this team are reloaded; a room that fails to
  // load keeps its old object.
  s.Rooms().ReloadTeam(name);

  Json j;
  j["agents"] = Json(team->Agents);
  j["description"] = team->Description;
  // The template and knowledge files the user edited, which stayed as theirs.
  if (!kept.empty()) j["kept"] = Json(kept);
  j["name"] = team->Name;
  j["skills"] = Json(team->Skills);
  j["updated_at"] = team->UpdatedAt;
  return JsonResponse(200, j);
}

http::Response deleteTeam(Server& s, const http::Request& req) {
  std::string name = NameIn(s.TeamsDir(), req.Param("name"));
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid team name");
  std::error_code ec;
  fs::remove_all(s.TeamsDir() / name, ec);
  if (ec) return internalError();
  // The team's skills stay installed; its agents and knowledge go.
  fs::remove_all(s.AgentsDir() / name, ec);
  return OkResponse();
}

}  // namespace

// The handlers keep a reference to the server, whose own router stores them. The "*file" wildcard
// takes the rest of the path, slashes included, while ":file" takes one element, which is why
// agent files may be nested and knowledge files may not.
void RegisterTeamRoutes(Server& s, const AddRoute& add) {
  add("POST", "/hub/install", [&s](const http::Request& r) { return hubInstall(s, r); });
  add("POST", "/hub/install-zip", [&s](const http::Request& r) { return hubInstallZIP(s, r); });
  add("GET", "/teams", [&s](const http::Request&) { return listTeams(s); });
  add("GET", "/teams/:name", [&s](const http::Request& r) { return getTeam(s, r); });
  add("GET", "/teams/:name/agents/:agent/files/*file",
      [&s](const http::Request& r) { return getTeamAgentFile(s, r); });
  add("PUT", "/teams/:name/agents/:agent/files/*file",
      [&s](const http::Request& r) { return saveTeamAgentFile(s, r); });
  add("GET", "/teams/:name/knowledge",
      [&s](const http::Request& r) { return listTeamKnowledge(s, r); });
  add("GET", "/teams/:name/knowledge/:file",
      [&s](const http::Request& r) { return getTeamKnowledgeFile(s, r); });
  add("PUT", "/teams/:name/knowledge/:file",
      [&s](const http::Request& r) { return saveTeamKnowledgeFile(s, r); });
  add("POST", "/teams/:name/update", [&s](const http::Request& r) { return updateTeam(s, r); });
  add("DELETE", "/teams/:name", [&s](const http::Request& r) { return deleteTeam(s, r); });
}

}  // namespace orv::api
