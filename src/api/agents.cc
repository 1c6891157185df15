// Agent, skill and user endpoints: agent directories (list, files, create,
// delete), skills (list, install from a ZIP upload) and the local user's
// configuration and profile.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agent/agent.h"
#include "api/http/multipart.h"
#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/nfc.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "hub/install.h"
#include "llm/providers.h"
#include "skill/skill.h"

namespace orv::api {
namespace {

// Texts of a newly created agent.
std::string defaultAgentMd(const std::string& name) {
  return "---\nname: " + name +
         "\ndescription: \nprovider: " + std::string(llm::kFallbackProvider) +
         "\nmodel: " + std::string(llm::kFallbackModel) +
         "\napi_key_env: " + std::string(llm::kDefaultKeyEnv) + "\nskills: []\n---\n";
}
std::string defaultSoulMd(const std::string& name) { return "You are " + name + "."; }

// A failure left to the router.
http::Response InternalError() { return http::MessageResponse(500, "Internal Server Error"); }

// 200 without a body.
http::Response EmptyOk() {
  // The type is cleared because an empty body has none to announce; the handlers that write or
  // delete files answer with this once their work succeeded.
  http::Response r;
  r.status = 200;
  r.content_type.clear();
  return r;
}

// The last element of a slash-separated name: trailing slashes dropped,
// "/" for a name of slashes only, "." for an empty one.
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The loop stops at one character, so "///" arrives here as "/" and gets its own answer below,
  // while "" skips the loop and becomes ".".
  if (name.empty()) return ".";
  if (name == "/") return "/";
  auto slash = name.rfind('/');
  // For "a/b//" the loop leaves "a/b" and the part after the last slash is "b"; a name without a
  // slash is returned whole.
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Whether the environment variable named holds a key; the key itself is
// never read out.
bool KeySet(const std::string& env) {
  const char* v = env.empty() ? nullptr : std::getenv(env.c_str());
  return v != nullptr && v[0] != '\0';
}

// With "?keys=1" each agent with an AGENT.md also tells the variable its key
// comes from and whether that variable is set ("api_key_env",
// "api_key_set"), or why its AGENT.md does not load ("agent_md_error").
// Without it the listing is the names alone.
http::Response listAgents(Server& s, const http::Request& req) {
  bool keys = req.Query("keys") == "1";
  OrderedJson list = nullptr;
  if (auto entries = ListDir(s.AgentsDir())) {
    for (const auto& entry : *entries) {
      if (!entry.is_dir) continue;
      OrderedJson info = OrderedJson::object();
      info["name"] = entry.name;
      if (keys) {
        if (auto text = ReadDefinitionFile(s.AgentsDir() / entry.name / "AGENT.md")) {
          if (auto parsed = agent::ParseAgentMd(*text)) {
            std::string env = parsed->first.APIKeyEnv.empty() ? std::string(llm::kDefaultKeyEnv)
                                                              : parsed->first.APIKeyEnv;
            info["api_key_env"] = env;
            info["api_key_set"] = KeySet(env);
          } else {
            info["agent_md_error"] = parsed.error().message();
          }
        }
      }
      list.push_back(std::move(info));
    }
  }
  return JsonResponse(200, list);
}

http::Response readAgentFile(Server& s, const http::Request& req) {
  std::string name = NameIn(s.AgentsDir(), req.Param("name"));
  std::string file = req.Param("file");
  if (!IsSafeName(name) || !IsSafeName(file)) return ErrorResponse(404, "not found");
  auto text = ReadFileLimited(s.AgentsDir() / name / file, s.settings().maxFileBytes);
  if (!text && text.error().Is(ErrorCode::kTooLarge))
    return FileTooLargeResponse(s.settings().maxFileBytes);
  if (!text) return ErrorResponse(404, "not found");
  Json answer;
  answer["content"] = std::move(*text);
  return JsonResponse(200, answer);
}

http::Response writeAgentFile(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  std::string content;
  if (auto ok = BodyString(*bound, "content", content); !ok) return std::move(ok).error();
  std::string name = NameIn(s.AgentsDir(), req.Param("name"));
  std::string file = req.Param("file");
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid agent name");
  if (!IsSafeName(file)) return ErrorResponse(400, "invalid file name");
  std::filesystem::path dir = s.AgentsDir() / name;
  if (!MakeDirs(dir) || !WriteFile(dir / file, content)) return InternalError();
  return EmptyOk();
}

http::Response createAgent(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  std::string name;
  if (auto ok = BodyString(*bound, "name", name); !ok) return std::move(ok).error();
  name = NameIn(s.AgentsDir(), name);
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid agent name");
  std::filesystem::path dir = s.AgentsDir() / name;
  // 201 only for an agent that is there: a name taken by a plain file, or a
  // full disk, is an error.
  auto create = [&]() -> Status {
    ORV_TRY(MakeDirs(dir / "memory"));
    ORV_TRY(WriteFile(dir / "AGENT.md", defaultAgentMd(name)));
    return WriteFile(dir / "SOUL.md", defaultSoulMd(name));
  };
  if (auto st = create(); !st) return ErrorResponse(500, "create agent: " + st.error().message());
  Json answer;
  answer["name"] = name;
  return JsonResponse(201, answer);
}

http::Response deleteAgent(Server& s, const http::Request& req) {
  std::string name = NameIn(s.AgentsDir(), req.Param("name"));
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid agent name");
  std::error_code ec;
  std::filesystem::remove_all(s.AgentsDir() / name, ec);
  if (ec) return InternalError();
  return EmptyOk();
}

http::Response listSkills(Server& s) {
  // As in listAgents, an empty or failed discovery answers null, since only push_back makes this
  // an array.
  OrderedJson list = nullptr;
  if (auto metas = skill::Discover(s.SkillsDir())) {
    for (const auto& m : *metas) {
      OrderedJson info = OrderedJson::object();
      info["name"] = m.Name;
      info["description"] = m.Description;
      list.push_back(std::move(info));
    }
  }
  return JsonResponse(200, list);
}

// The first plain (non-file) form value of that name, or the query
// parameter of that name when the form has none.
std::string formOrQuery(const std::vector<http::FormPart>& parts, const http::Request& req,
                        std::string_view name) {
  // A part with a filename is passed over even when its name matches. A matching plain part wins
  // even when its value is empty; the query is then not consulted.
  for (const auto& p : parts)
    if (p.name == name && p.filename.empty()) return p.data;
  return req.Query(name);
}

// The folder of an extracted archive that holds the skill: the single
// top-level folder (hidden folders and "__MACOSX" aside) or the extraction
// directory itself, falling back to the top level and then to each folder
// in order until one holds a readable SKILL.md. Empty when none does.
std::filesystem::path findSkillRoot(const std::filesystem::path& extractDir, std::string& skillMd) {
  // ListDir failing leaves this empty, and the search then tries the extraction directory alone.
  std::vector<std::filesystem::path> candidates;
  if (auto entries = ListDir(extractDir)) {
    for (const auto& e : *entries) {
      if (!e.is_dir || e.name.starts_with(".") || e.name == "__MACOSX") continue;
      candidates.push_back(extractDir / e.name);
    }
  }
  std::vector<std::filesystem::path> tries;
  // With one folder "x" the order is x, top level, x; with "a" and "b" it is top level, top level,
  // a, b. So a SKILL.md inside a single folder wins over one beside it, while with several folders
  // the top level wins. The repeated entries only try a failed read again.
  tries.push_back(candidates.size() == 1 ? candidates.front() : extractDir);
  tries.push_back(extractDir);
  tries.insert(tries.end(), candidates.begin(), candidates.end());
  for (const auto& dir : tries) {
    // The text is handed out through skillMd together with its folder, so the caller parses
    // exactly the file that decided the choice. When no folder qualifies, skillMd stays as it was.
    if (auto text = ReadDefinitionFile(dir / "SKILL.md")) {
      skillMd = std::move(*text);
      return dir;
    }
  }
  return {};
}

http::Response installSkillZIP(Server& s, const http::Request& req) {
  std::vector<http::FormPart> parts;
  if (auto parsed = http::ParseMultipart(req.Header("Content-Type"), req.body))
    parts = std::move(*parsed);
  const http::FormPart* upload = http::FindFile(parts, "file");
  if (!upload) return ErrorResponse(400, "未上传文件");
  std::string uploadName = baseName(upload->filename);

  // The archive goes into a private directory of its own, so concurrent
  // uploads of equally named files never share a path. Both temporary
  // directories are removed on every way out.
  auto uploadDir = TempDir::Create("skill-upload-");
  if (!uploadDir) return InternalError();
  std::filesystem::path archive =
      uploadDir->path() / (IsSafeName(uploadName) ? uploadName : std::string("upload.zip"));
  if (!WriteFile(archive, upload->data)) return InternalError();

  auto extractDir = TempDir::Create("skill-install-");
  if (!extractDir) return InternalError();
  if (auto st = hub::ExtractZIP(archive, extractDir->path(), s.settings().zip); !st)
    return ErrorResponse(500, "解压失败: " + st.error().message());

  std::string skillMd;
  std::filesystem::path root = findSkillRoot(extractDir->path(), skillMd);
  if (root.empty()) return ErrorResponse(400, "zip 中未找到 SKILL.md");
  auto meta = skill::ParseMeta(skillMd);
  if (!meta) return ErrorResponse(400, "SKILL.md 格式错误: " + meta.error().message());

  std::string name = meta->Name;
  if (name.empty()) {
    name = uploadName;
    if (name.ends_with(".zip")) name.resize(name.size() - 4);
  }
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid skill name");

  if (auto st = hub::CopyDir(root, s.SkillsDir() / name); !st)
    return ErrorResponse(500, "安装失败: " + st.error().message());

  std::string teamName = formOrQuery(parts, req, "team");
  if (IsSafeName(teamName)) {
    std::filesystem::path teamYaml = s.TeamsDir() / teamName / "team.yaml";
    if (auto team = hub::loadTeam(teamYaml)) {
      bool listed = false;
      for (const auto& sk : team->Skills) listed = listed || sk == name;
      if (!listed) {
        team->Skills.push_back(name);
        if (auto saved = team->Save(teamYaml); !saved)
          Logf("[skills] %s not listed in its team: %s", name.c_str(),
               saved.error().message().c_str());
      }
    }
  }

  Json answer;
  answer["name"] = name;
  answer["status"] = "ok";
  return JsonResponse(200, answer);
}

http::Response getUser(Server& s, bool keys) {
  const auto& u = s.User();
  if (!u) return ErrorResponse(404, "user not found");
  user::Config cfg = u->GetConfig();
  Json answer;
  answer["api_key_env"] = cfg.APIKeyEnv;
  answer["avatar_color"] = cfg.AvatarColor;
  answer["description"] = cfg.Description;
  answer["has_profile"] = !u->Profile().empty();
  answer["model"] = cfg.Model;
  answer["name"] = cfg.Name;
  answer["provider"] = cfg.Provider;
  // "?keys=1": whether the key variable is set, never the key.
  if (keys)
    answer["api_key_set"] =
        KeySet(cfg.APIKeyEnv.empty() ? std::string(llm::kDefaultKeyEnv) : cfg.APIKeyEnv);
  return JsonResponse(200, answer);
}

http::Response getUserProfile(Server& s) {
  const auto& u = s.User();
  if (!u) return ErrorResponse(404, "user not found");
  Json answer;
  answer["content"] = u->Profile();
  return JsonResponse(200, answer);
}

http::Response saveUserProfile(Server& s, const http::Request& req) {
  const auto& u = s.User();
  // The missing user is answered before the body is parsed, so even a malformed request gets 404
  // then.
  if (!u) return ErrorResponse(404, "user not found");
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  std::string content;
  if (auto ok = BodyString(*bound, "content", content); !ok) return std::move(ok).error();
  if (!u->SaveProfile(content)) return InternalError();
  return OkResponse();
}

http::Response saveUserConfig(Server& s, const http::Request& req) {
  const auto& u = s.User();
  if (!u) return ErrorResponse(404, "user not found");
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  const OrderedJson& body = *bound;
  // The update starts from the current configuration, so settings the request leaves empty keep
  // their values when the whole is saved.
  user::Config cfg = u->GetConfig();
  // Each key is paired with a pointer into cfg. The first element spells out std::pair so that the
  // element type of the list can be deduced; the braced ones after it convert to that type.
  for (auto [key, field] : {std::pair{"name", &cfg.Name},
                            {"description", &cfg.Description},
                            {"provider", &cfg.Provider},
                            {"model", &cfg.Model},
                            {"api_key_env", &cfg.APIKeyEnv},
                            {"avatar_color", &cfg.AvatarColor}}) {
    std::string value;
    // An error at a later key may leave cfg partly changed, but cfg is local and saved after the
    // loop, so nothing of a rejected request is stored.
    if (auto ok = BodyString(body, key, value); !ok) return std::move(ok).error();
    // An empty string means "keep", so this route can replace a setting but not blank it.
    if (!value.empty()) *field = std::move(value);
  }
  if (!u->SaveConfig(cfg)) return InternalError();
  return OkResponse();
}

}  // namespace

void RegisterAgentRoutes(Server& s, const AddRoute& add) {
  add("GET", "/agents", [&s](const http::Request& req) { return listAgents(s, req); });
  add("GET", "/agents/:name/files/:file",
      [&s](const http::Request& req) { return readAgentFile(s, req); });
  add("PUT", "/agents/:name/files/:file",
      [&s](const http::Request& req) { return writeAgentFile(s, req); });
  add("POST", "/agents", [&s](const http::Request& req) { return createAgent(s, req); });
  add("DELETE", "/agents/:name", [&s](const http::Request& req) { return deleteAgent(s, req); });
  add("GET", "/skills", [&s](const http::Request&) { return listSkills(s); });
  add("POST", "/skills/install-zip",
      [&s](const http::Request& req) { return installSkillZIP(s, req); });
  add("GET", "/user",
      [&s](const http::Request& req) { return getUser(s, req.Query("keys") == "1"); });
  add("GET", "/user/profile", [&s](const http::Request&) { return getUserProfile(s); });
  add("PUT", "/user/profile", [&s](const http::Request& req) { return saveUserProfile(s, req); });
  add("PUT", "/user/config", [&s](const http::Request& req) { return saveUserConfig(s, req); });
}

}  // namespace orv::api
