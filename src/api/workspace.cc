#include "api/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <string>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/safe_name.h"
#include "base/text.h"
#include "room/workspace.h"

namespace orv::api {
namespace {

constexpr int kDefaultLimit = 200;
// The most messages one page holds; a larger `limit` gets this (one of 0 or
// less gets the store's default of 200).
constexpr int kMaxLimit = 1000;
// Workspace files larger than this are sent in pieces from the file.
constexpr off_t kStreamFileBytes = 64 * 1024;
constexpr char kBadRoomID[] = "invalid room id";
constexpr char kBadFileName[] = "invalid file name";

// The room's directory, or nothing for an id that is not a single safe
// path element.
std::optional<fs::path> RoomDir(const Server& s, const std::string& id) {
  if (auto r = s.Rooms().Find(id)) return r->dir();  // in the form it is stored under
  if (!IsSafeName(id)) return std::nullopt;
  return SafeJoin(s.RoomsDir(), id);
}

// The workspace file `file` of room `id`, or nothing when either name is
// unsafe.
std::optional<fs::path> WorkspaceFile(const Server& s, const std::string& id,
                                      const std::string& file) {
  auto dir = RoomDir(s, id);
  if (!dir || !IsSafeName(file)) return std::nullopt;
  return SafeJoin(*dir / "workspace", file);
}

// The names of a directory's entries that `keep` accepts, in ascending
// order; null when none was kept or the directory cannot be read.
template <class Keep>
Json ListNames(const std::optional<fs::path>& dir, Keep keep) {
  Json names;  // built by appending: null while empty
  if (!dir) return names;
  auto entries = ListDir(*dir);
  if (!entries) return names;
  // Nothing is sorted here: the ascending order is the one ListDir delivers, so a change there
  // shows in the responses.
  for (const auto& e : *entries) {
    if (keep(e)) names.push_back(e.name);
  }
  return names;
}

// The fallback covers an empty value, text without a leading number and a number beyond 64 bits.
// Zero and negative numbers are passed on as given, so callers must expect them.
int IntParam(std::string_view value, int fallback) {
  if (value.empty()) return fallback;
  return LeadingInt(value).value_or(fallback);
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The day follows the server's local time zone, so history files are found only if they are
  // named by the same clock. localtime_r fills the caller's `tm`, which keeps concurrent requests
  // from sharing a buffer.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Writes a workspace file over REST through the room's workspace (the room
// object when it is loaded, so its lock, versions and event path are the
// ones the agents use).
Status writeWorkspaceFile(const Server& s, const std::string& id, const fs::path& roomDir,
                          const std::string& file, const std::string& content,
                          const std::string& author) {
  Status st;
  if (auto r = s.Rooms().Find(id)) {
    st = r->parts().workspace().Write(file, content, author);
    // The room's pages hear of a save that did not happen (a bad name is
    // only the caller's mistake: the answer says it).
    if (!st && !st.error().Is(ErrorCode::kInvalid))
      r->parts().emitError("文档 " + file + " 未保存: " + st.error().message());
  } else {
    // A room directory that did not load has no room channel to tell.
    room::Workspace ws(roomDir / "workspace", id, s.Store(), nullptr);
    st = ws.Write(file, content, author);
  }
  return st;
}

// Describes a version without its content, which getFileVersion delivers for a single version.
OrderedJson VersionJson(const store::FileVersion& v) {
  OrderedJson j;
  j["version"] = v.Version;
  j["agent"] = v.Agent;
  j["created_at"] = v.CreatedAt;
  return j;
}

}  // namespace

std::optional<int> LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  // Steps over the sign while testing it: "-5" leaves `i` at 1 with `negative` set.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // At least one digit must follow, so "", "-" and "+-5" all yield nothing; the length test comes
  // first to keep `s[i]` in bounds.
  if (i == s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate towards the sign so that INT64_MIN still fits.
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. Division truncates towards
      // zero, which gives the exact bound: at v = -922337203685477580 the digit 8 still fits and
      // gives INT64_MIN, while 9 moves the bound to -922337203685477579 and is refused.
      if (v < (INT64_MIN + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (INT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  // "3000000000" fits 64 bits but not int, so it comes back as 2147483647 instead of nothing.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

OrderedJson ParseHistoryMessages(std::string_view text) {
  OrderedJson out;  // built by appending: null while empty
  std::vector<std::string_view> pieces = Split(text, "\n**[");
  // For "# Log\n**[10:00] bob** (user)\n\nHi", piece 0 is "# Log" and is skipped for want of a
  // blank line; piece 1 is "10:00] bob** (user)\n\nHi" and becomes agent "bob", role "user",
  // content "Hi". A text that opens with "**[" keeps those characters in piece 0, which still
  // parses because the header is read from "] " on.
  for (size_t n = 0; n < pieces.size(); ++n) {
    std::string_view piece = pieces[n];
    if (piece.empty()) continue;
    // Only the first blank line separates header from content, so later ones stay part of the
    // message.
    size_t gap = piece.find("\n\n");
    if (gap == std::string_view::npos) continue;
    std::string_view header = piece.substr(0, gap);
    std::string_view content = Trim(piece.substr(gap + 2));

    size_t close = header.find("] ");
    if (close == std::string_view::npos) continue;
    std::string_view rest = header.substr(close + 2);
    size_t stars = rest.find("**");
    if (stars == std::string_view::npos) continue;
    std::string_view agent = rest.substr(0, stars);
    std::string_view role = Trim(rest.substr(stars + 2));
    // The parentheses are removed independently, so a role without them passes unchanged, and "()"
    // becomes empty and ends up as "member".
    if (role.starts_with('(')) role.remove_prefix(1);
    if (role.ends_with(')')) role.remove_suffix(1);

    OrderedJson m;
    // Skipped pieces use up their index too, so ids can start above 0 and have gaps.
    m["id"] = std::to_string(n);
    m["agent"] = agent.empty() ? "unknown" : std::string(agent);
    m["role"] = role.empty() ? "member" : std::string(role);
    m["content"] = std::string(content);
    out.push_back(std::move(m));
  }
  return out;
}

std::string MessagesBody(const std::vector<store::Message>& msgs) {
  // Written field by field: a page is encoded on every poll of the client,
  // and building a JSON value first costs several times the store read.
  size_t size = 3;
  for (const auto& m : msgs) {
    // The nine keys take 94 bytes, which leaves 66 of the 160 for quotes, braces, the comma and
    // two numbers. This is only an estimate: escaping can lengthen the texts, and then the string
    // simply grows.
    size += 160 + m.Agent.size() + m.Role.size() + m.Content.size() + m.Filename.size() +
            m.Title.size() + m.CreatedAt.size() + m.PartType.size();
  }
  std::string out;
  out.reserve(size);
  out.push_back('[');  // created empty: [] for no messages
  // The key text brings its own comma and colon but no quotes for the value, so AppendJsonString
  // has to write those.
  auto field = [&out](const char* key, std::string_view value) {
    out += key;
    AppendJsonString(out, value);
  };
  for (size_t i = 0; i < msgs.size(); ++i) {
    const store::Message& m = msgs[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":";
    out += std::to_string(m.ID);
    field(",\"agent\":", m.Agent);
    field(",\"role\":", m.Role);
    field(",\"content\":", m.Content);
    if (!m.Filename.empty()) field(",\"filename\":", m.Filename);
    if (!m.Title.empty()) field(",\"title\":", m.Title);
    // Tests presence, not value: a group id of 0 is still written.
    if (m.GroupID) {
      out += ",\"group_id\":";
      out += std::to_string(*m.GroupID);
    }
    if (!m.CreatedAt.empty()) field(",\"created_at\":", m.CreatedAt);
    if (!m.PartType.empty()) field(",\"part_type\":", m.PartType);
    out.push_back('}');
  }
  out += "]\n";
  return out;
}

// An unsafe room id or an unreadable directory is not an error here: the answer is 200 with
// `null`. Subdirectories and dot files are left out.
http::Response listWorkspace(const Server& s, const http::Request& req) {
  auto dir = RoomDir(s, req.Param("id"));
  if (dir) *dir /= "workspace";
  return JsonResponse(
      200, ListNames(dir, [](const DirEntry& e) { return !e.is_dir && !e.name.starts_with('.'); }));
}

// Unlike the workspace listing, this one keeps every entry that ListDir returns, directories
// included.
http::Response listHistory(const Server& s, const http::Request& req) {
  auto dir = RoomDir(s, req.Param("id"));
  if (dir) *dir /= "history";
  return JsonResponse(200, ListNames(dir, [](const DirEntry&) { return true; }));
}

http::Response getWorkspaceFile(const Server& s, const http::Request& req) {
  auto path = WorkspaceFile(s, req.Param("id"), req.Param("file"));
  if (!path) return ErrorResponse(404, "not found");
  // A large file is sent from the file while it is written, never copied
  // into memory; the answer's bytes are those of the small-file path.
  auto opened = OpenData(*path, O_RDONLY | O_NONBLOCK);
  if (!opened && opened.error().Is(ErrorCode::kInvalid))
    return ErrorResponse(400, opened.error().message());
  if (int fd = opened ? *opened : -1; fd >= 0) {
    auto file = std::make_shared<http::FileBody>(fd);
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kStreamFileBytes) {
      if (static_cast<uint64_t>(st.st_size) > s.settings().maxFileBytes)
        return FileTooLargeResponse(s.settings().maxFileBytes);
      file->prefix = "{\"content\":\"";
      file->suffix = "\"}\n";
      file->json_string = true;
      http::Response r;
      r.file = std::move(file);
      return r;
    }
  }
  auto data = ReadFileLimited(*path, s.settings().maxFileBytes);
  if (!data && data.error().Is(ErrorCode::kTooLarge))
    return FileTooLargeResponse(s.settings().maxFileBytes);
  if (!data) return ErrorResponse(404, "not found");
  Json body;
  body["content"] = std::move(*data);
  return JsonResponse(200, body);
}

// The answer to a workspace write that failed (logged by the writer): 400
// for a bad name, 503 "database busy" while another process locks the
// database, else 500 with the cause (a full disk, a read-only directory).
http::Response writeFailure(const Error& e) {
  if (e.Is(ErrorCode::kInvalid)) return ErrorResponse(400, kBadFileName);
  if (e.Is(ErrorCode::kBusy)) return ErrorResponse(503, "database busy");
  return ErrorResponse(500, e.message());
}

http::Response putWorkspaceFile(const Server& s, const http::Request& req) {
  if (!RoomDir(s, req.Param("id"))) return ErrorResponse(400, kBadRoomID);
  auto path = WorkspaceFile(s, req.Param("id"), req.Param("file"));
  if (!path) return ErrorResponse(400, kBadFileName);
  auto body = BindJson(req);
  if (!body) return std::move(body).error();
  std::string content;
  if (auto r = BodyString(*body, "content", content); !r) return std::move(r).error();

  // "base", when given, is the text the edit started from: a file that no
  // longer holds it (the team rewrote it meanwhile) is not overwritten; the
  // answer is 409 with the current text, so the client can ask the user.
  // Without "base" the write is unconditional. The check and the write are
  // not one step: a team write between them is overwritten, but it stays in
  // the file's versions as every replaced text does.
  if (body->contains("base")) {
    std::string base;
    if (auto r = BodyString(*body, "base", base); !r) return std::move(r).error();
    auto current = ReadFileLimited(*path, s.settings().maxFileBytes);
    std::string now = current ? std::move(*current) : std::string();
    if (now != base) {
      Json conflict;
      conflict["error"] = "file changed";
      conflict["content"] = std::move(now);
      return JsonResponse(409, conflict);
    }
  }

  auto st = writeWorkspaceFile(s, req.Param("id"), *RoomDir(s, req.Param("id")), req.Param("file"),
                               content, "user");
  if (!st) return writeFailure(st.error());
  return OkResponse();
}

http::Response getFileVersions(const Server& s, const http::Request& req) {
  const auto& st = s.Store();
  std::string file = req.Param("file");
  // No store and an unsafe name both read as "no versions": an empty list with status 200.
  if (!st || !IsSafeName(file)) return JsonResponse(200, EmptyOrderedArray());
  auto versions = st->GetFileVersions(req.Param("id"), file);
  if (!versions) return ErrorResponse(500, versions.error().message());
  OrderedJson out = OrderedJson::array();  // created empty
  for (const auto& v : *versions) out.push_back(VersionJson(v));
  return JsonResponse(200, out);
}

http::Response getFileVersion(const Server& s, const http::Request& req) {
  // A version that is not a number is looked up as 0.
  int version = IntParam(req.Param("version"), 0);
  const auto& st = s.Store();
  if (!st) return ErrorResponse(404, "no store");
  std::string file = req.Param("file");
  if (!IsSafeName(file)) return ErrorResponse(404, "version not found");
  auto v = st->GetFileVersion(req.Param("id"), file, version);
  if (!v) return ErrorResponse(404, "version not found");
  Json body;
  body["agent"] = v->Agent;
  body["content"] = v->Content;
  body["created_at"] = v->CreatedAt;
  return JsonResponse(200, body);
}

http::Response revertFileVersion(const Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  std::string file = req.Param("file");
  if (!RoomDir(s, id)) return ErrorResponse(400, kBadRoomID);
  auto path = WorkspaceFile(s, id, file);
  if (!path) return ErrorResponse(400, kBadFileName);
  int version = IntParam(req.Param("version"), 0);
  const auto& st = s.Store();
  if (!st) return ErrorResponse(500, "no store");
  auto v = st->GetFileVersion(id, file, version);
  if (!v) return ErrorResponse(404, "version not found");

  // The text being replaced becomes a version of its own (by the workspace
  // write), so a revert can itself be undone.
  if (auto w = writeWorkspaceFile(s, id, *RoomDir(s, id), file, v->Content, "user"); !w)
    return writeFailure(w.error());
  return OkResponse();
}

// An unsafe room id or an unreadable task file gives empty content with status 200; only a file
// over the size limit is reported as an error.
http::Response getTasks(const Server& s, const http::Request& req) {
  std::string content;
  if (auto dir = RoomDir(s, req.Param("id"))) {
    auto data = ReadFileLimited(*dir / "tasks.md", s.settings().maxFileBytes);
    if (!data && data.error().Is(ErrorCode::kTooLarge))
      return FileTooLargeResponse(s.settings().maxFileBytes);
    if (data) content = std::move(*data);
  }
  Json body;
  body["content"] = std::move(content);
  return JsonResponse(200, body);
}

http::Response getMessages(const Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  if (const auto& st = s.Store()) {
    int limit = IntParam(req.Query("limit"), kDefaultLimit);
    if (limit > kMaxLimit) limit = kMaxLimit;
    int offset = IntParam(req.Query("offset"), 0);
    // ?include= adds rows kept apart, named in a comma list: "reasoning"
    // (the models' reasoning), "tool" (the tools members called),
    // "approval" (the user's approval decisions). Other names add nothing.
    store::ExtraParts with;
    const std::string include = req.Query("include");
    for (std::string_view part : Split(include, ",")) {
      if (part == "reasoning") with.reasoning = true;
      if (part == "tool") with.tools = true;
      if (part == "approval") with.approvals = true;
    }
    auto msgs = st->GetMessages(id, limit, offset, with);
    if (!msgs) return ErrorResponse(500, msgs.error().message());
    http::Response resp;
    resp.body = MessagesBody(*msgs);
    return resp;
  }

  // Without a store the day's transcript stands in for the stored messages.
  auto dir = RoomDir(s, id);
  if (!dir) return JsonResponse(200, EmptyOrderedArray());
  auto text = ReadFileLimited(*dir / "history" / (Today() + ".md"), s.settings().maxFileBytes);
  if (!text && text.error().Is(ErrorCode::kTooLarge))
    return FileTooLargeResponse(s.settings().maxFileBytes);
  if (!text) return JsonResponse(200, EmptyOrderedArray());
  return JsonResponse(200, ParseHistoryMessages(*text));
}

http::Response getTokenUsage(const Server& s, const http::Request& req) {
  store::TokenStats stats;
  if (const auto& st = s.Store()) {
    auto r = st->GetRoomTokenStats(req.Param("id"));
    if (!r) return ErrorResponse(500, r.error().message());
    stats = *r;
  }
  Json body;
  body["completion_tokens"] = stats.CompletionTokens;
  body["prompt_tokens"] = stats.PromptTokens;
  body["total_tokens"] = stats.TotalTokens;
  // Reported by some services only; absent when none were.
  if (stats.ReasoningTokens != 0) body["reasoning_tokens"] = stats.ReasoningTokens;
  if (stats.CachedTokens != 0) body["cached_tokens"] = stats.CachedTokens;
  // "?by=agent": each agent's sums too, from the stored rows.
  if (req.Query("by") == "agent") {
    Json byAgent = Json::object();
    if (const auto& st = s.Store()) {
      auto rows = st->GetTokenRows(req.Param("id"));
      if (!rows) return ErrorResponse(500, rows.error().message());
      for (const auto& r : *rows) {
        Json& a = byAgent[r.Agent];
        if (a.is_null()) a = Json::object();
        a["prompt_tokens"] = a.value("prompt_tokens", int64_t{0}) + r.Prompt;
        a["completion_tokens"] = a.value("completion_tokens", int64_t{0}) + r.Completion;
        a["total_tokens"] = a.value("total_tokens", int64_t{0}) + r.Total;
        if (r.Cached != 0) a["cached_tokens"] = a.value("cached_tokens", int64_t{0}) + r.Cached;
      }
    }
    body["by_agent"] = std::move(byAgent);
  }
  return JsonResponse(200, body);
}

void RegisterWorkspaceRoutes(Server& s, const AddRoute& add) {
  // The handler keeps a reference to the server, which must therefore outlive the routes, but
  // copies `h`, since that parameter is gone once `bind` returns.
  auto bind = [&s](http::Response (*h)(const Server&, const http::Request&)) -> http::Handler {
    return [&s, h](const http::Request& req) { return h(s, req); };
  };
  add("GET", "/rooms/:id/workspace", bind(listWorkspace));
  add("GET", "/rooms/:id/workspace/:file", bind(getWorkspaceFile));
  add("GET", "/rooms/:id/workspace/:file/versions", bind(getFileVersions));
  add("GET", "/rooms/:id/workspace/:file/versions/:version", bind(getFileVersion));
  add("POST", "/rooms/:id/workspace/:file/revert/:version", bind(revertFileVersion));
  add("PUT", "/rooms/:id/workspace/:file", bind(putWorkspaceFile));
  add("GET", "/rooms/:id/tasks", bind(getTasks));
  add("GET", "/rooms/:id/history", bind(listHistory));
  add("GET", "/rooms/:id/messages", bind(getMessages));
  add("GET", "/rooms/:id/token-usage", bind(getTokenUsage));
}

}  // namespace orv::api
