// GET /search: ranked hits over the stored messages and the workspace
// documents of every room (or of one), and the start-up pass that indexes
// workspace files the index does not know yet.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"

namespace orv::api {
namespace {

// The snippet as HTML: the text escaped, each match inside <mark></mark>.
std::string markedSnippet(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  // Tags are written in the same pass that escapes the text, so they are not escaped themselves:
  // "a\x02<b\x03" becomes "a<mark>&lt;b</mark>".
  for (char c : raw) {
    switch (c) {
      case '\x02':
        out += "<mark>";
        break;
      case '\x03':
        out += "</mark>";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Bytes of multi-byte UTF-8 characters match no case above and pass through unchanged.
      default:
        out += c;
    }
  }
  return out;
}

http::Response search(Server& s, const http::Request& req) {
  std::string q = req.Query("q");
  std::string room = req.Query("room");
  // An empty room leaves the search open to every room; a given one must be a safe name before it
  // reaches the store.
  if (!room.empty() && !IsSafeName(room)) return ErrorResponse(400, "invalid room id");
  int limit = 0;
  if (std::string l = req.Query("limit"); !l.empty()) {
    // stoi throws both when there are no leading digits and when the number overflows an int; both
    // answer 400. Without a limit the store gets 0.
    try {
      limit = std::stoi(l);
    } catch (const std::exception&) {
      return ErrorResponse(400, "limit must be a whole number");
    }
  }
  const auto& st = s.Store();
  if (!st) return ErrorResponse(503, "search needs the database");
  auto hits = st->Search(q, room, limit);
  if (!hits) {
    // kInvalid is the client's mistake, hence 400; other store failures are 500.
    if (hits.error().Is(ErrorCode::kInvalid)) return ErrorResponse(400, hits.error().message());
    return ErrorResponse(500, hits.error().message());
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& h : *hits) {
    OrderedJson j;
    j["room"] = h.RoomID;
    j["kind"] = h.Kind;
    j["agent"] = h.Agent;
    j["time"] = h.Time;
    // Message hits carry their place in the conversation, with group_id null when unset and
    // filename only when there is one. Other hits always carry filename.
    if (h.Kind == "message") {
      j["message_id"] = h.MessageID;
      j["role"] = h.Role;
      j["group_id"] = h.GroupID ? OrderedJson(*h.GroupID) : OrderedJson(nullptr);
      j["position"] = h.Position;
      if (!h.Filename.empty()) j["filename"] = h.Filename;
    } else {
      j["filename"] = h.Filename;
    }
    j["snippet"] = markedSnippet(h.Snippet);
    j["score"] = h.Score;
    list.push_back(std::move(j));
  }
  OrderedJson body;
  body["query"] = q;
  body["hits"] = std::move(list);
  return JsonResponse(200, body);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadWorkspaceDocuments(
    const std::filesystem::path& workspace, uint64_t maxBytes) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(workspace, ec), end;
  // A missing or unreadable workspace sets ec at construction, giving an empty list. Later,
  // increment resets ec, so an error on one entry skips just that entry, while a failed increment
  // ends the walk with the files found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) {
      // Skipping the entry alone would still descend into a hidden directory such as ".git".
      if (entry.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_regular_file follows them, which could bring in files from
    // outside the workspace.
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    // The size is checked before reading, so an oversized file is never loaded.
    if (entry.file_size(ec) > maxBytes || ec) continue;
    auto text = ReadFile(entry.path());
    if (!text || text->find('\0') != std::string::npos) continue;
    // For example, docs/a.md under the workspace is named "docs/a.md", with "/" on every platform.
    files.emplace_back(entry.path().lexically_relative(workspace).generic_string(),
                       std::move(*text));
  }
  return files;
}

void IndexWorkspaces(Server& s) {
  const auto& st = s.Store();
  if (!st) return;
  // Only ids and directories are gathered during the visit; the slow reading and indexing start
  // after ForEach returns.
  std::vector<std::pair<std::string, std::filesystem::path>> rooms;
  s.Rooms().ForEach([&](const std::string& id, const std::shared_ptr<room::Room>& r) {
    rooms.emplace_back(id, r->dir());
  });
  for (const auto& [id, dir] : rooms) {
    auto files = ReadWorkspaceDocuments(dir / "workspace", s.settings().maxFileBytes);
    // A failed room is logged and the remaining rooms are still indexed.
    if (auto done = st->IndexRoomDocuments(id, files); !done)
      Logf("[search] 索引房间 %s 的文档失败: %s", id.c_str(), done.error().message().c_str());
  }
}

void RegisterSearchRoutes(Server& s, const AddRoute& add) {
  add("GET", "/search", [&s](const http::Request& req) { return search(s, req); });
}

}  // namespace orv::api
