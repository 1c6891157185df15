// POST /rooms/:id/fork {"message_id": N, "name": new room}: a new room of
// the same team and settings whose conversation, workspace and history are
// the original's as they stood right after message N. The original room is
// not touched; on any failure nothing of the new room is left behind.
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/fork_documents.h"
#include "api/rest.h"
#include "api/room_registry.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/safe_name.h"
#include "llm/types.h"
#include "room/workspace.h"

namespace orv::api {
namespace {

namespace fs = std::filesystem;

// Local date "YYYY-MM-DD" and time "HH:MM:SS" of a stored UTC time.
std::pair<std::string, std::string> localDay(const std::string& utc) {
  std::tm tm{};
  if (!strptime(utc.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return {"", ""};
  std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  char day[16], time[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  return {day, time};
}

// The entries of one day's history text up to and including `time`: the
// text is cut before the first entry ("\n**[HH:MM:SS] ") written later.
std::string historyUpTo(const std::string& text, const std::string& time) {
  size_t pos = 0;
  while ((pos = text.find("\n**[", pos)) != std::string::npos) {
    if (pos + 12 <= text.size() && text[pos + 12] == ']' && text.compare(pos + 4, 8, time) > 0)
      return text.substr(0, pos);
    pos += 4;
  }
  return text;
}

// Copies the history files of the days up to the message's day, that day
// cut after the message's second. A history that cannot be written fails
// the fork.
Status copyHistory(const fs::path& from, const fs::path& to, const std::string& utc) {
  auto [day, time] = localDay(utc);
  auto entries = ListDir(from);
  if (!entries || day.empty()) return {};
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".md")) continue;
    std::string stem = e.name.substr(0, e.name.size() - 3);
    if (stem > day) continue;
    auto text = ReadFile(from / e.name);
    if (!text) continue;
    ORV_TRY(WriteFile(to / e.name, stem == day ? historyUpTo(*text, time) : *text));
  }
  return {};
}

http::Response forkRoom(Server& s, const http::Request& req) {
  auto bound = BindJson(req);
  if (!bound) return std::move(bound).error();
  const OrderedJson& body = *bound;
  std::string name;
  if (auto ok = BodyString(body, "name", name); !ok) return std::move(ok).error();
  auto idField = body.find("message_id");
  if (idField == body.end() || !idField->is_number_integer())
    return ErrorResponse(400, "message_id must be the id of a message");
  int64_t messageID = idField->get<int64_t>();
  name = RoomNameFor(s, name);
  if (!IsSafeName(name)) return ErrorResponse(400, "invalid room name");

  std::string id = req.Param("id");
  auto source = s.Rooms().Find(id);
  if (!source) return ErrorResponse(404, "room not found");
  const auto& st = s.Store();
  if (!st) return ErrorResponse(503, "forking needs the database");
  auto msg = st->GetMessage(messageID);
  if (!msg) {
    if (msg.error().Is(ErrorCode::kNotFound)) return ErrorResponse(404, "message not found");
    return ErrorResponse(500, msg.error().message());
  }
  if (msg->RoomID != id) return ErrorResponse(400, "the message belongs to another room");

  // The documents as they stood right after the message.
  auto saves = st->GetDocumentSaves(id);
  if (!saves) return ErrorResponse(500, saves.error().message());
  std::map<std::string, std::string> disk;
  for (auto& [file, text] :
       ReadWorkspaceDocuments(source->dir() / "workspace", s.settings().maxFileBytes))
    disk.emplace(file, std::move(text));
  auto docs = DocumentsAfter(*saves, disk, messageID, msg->CreatedAt, [&](const std::string& file) {
    auto v = st->GetFileVersions(id, file);
    return v ? std::move(*v) : std::vector<store::FileVersion>();
  });

  room::Config cfg = source->config();
  cfg.Name = name;

  // The registry holds the name while the fork is built in its directory,
  // which a later start removes unless the fork became visible; every way
  // out before that removes it and the name's rows.
  auto claim = s.Rooms().ClaimName(name);
  if (!claim) {
    if (claim.error().code() == ErrorCode::kConflict)
      return ErrorResponse(409, "a room with that name already exists");
    return ErrorResponse(400, claim.error().message());
  }
  const fs::path dir = claim->dir();
  for (const auto& sub : {"workspace", "history"}) {
    if (auto made = MakeDirs(dir / sub); !made) return ErrorResponse(500, made.error().message());
  }
  if (auto w = WriteFile(dir / "room.md", RoomFileText(cfg, source->settings())); !w)
    return ErrorResponse(500, w.error().message());
  for (const auto& [file, text] : docs) {
    auto path = room::Workspace::Resolve(dir / "workspace", file);
    if (!path) continue;
    if (auto made = MakeDirs(path->parent_path()); !made)
      return ErrorResponse(500, made.error().message());
    if (auto w = WriteFile(*path, text); !w) return ErrorResponse(500, w.error().message());
  }
  if (auto copied = copyHistory(source->dir() / "history", dir / "history", msg->CreatedAt);
      !copied)
    return ErrorResponse(500, copied.error().message());

  auto copied = st->CopyConversation(id, name, messageID, docs);
  if (!copied) return ErrorResponse(500, copied.error().message());

  // The master continues from the copied conversation: the user's messages
  // and its own answers, in order.
  std::vector<llm::ChatMessage> history;
  if (auto rows = st->GetMessages(name, 1 << 30, 0)) {
    // The first message stands for the system prompt each request puts there.
    history.push_back(llm::NewMsg("system", ""));
    for (const auto& m : *rows) {
      if (m.Role == "user") history.push_back(llm::NewMsg("user", m.Content));
      if (m.Role == "master") history.push_back(llm::NewMsg("assistant", m.Content));
    }
  }
  // The fork keeps the room's mode.
  const std::string mode = source->parts().conversation().mode();
  auto adopted = s.Rooms().Adopt(std::move(*claim), [&](room::Room& r) {
    if (!history.empty()) r.parts().conversation().appendMasterHistory(std::move(history));
    r.parts().conversation().setMode(mode);
  });
  if (!adopted) return ErrorResponse(500, adopted.error().message());

  OrderedJson answer;
  answer["id"] = name;
  answer["from"] = id;
  answer["message_id"] = *copied;
  answer["documents"] = static_cast<int64_t>(docs.size());
  return JsonResponse(201, answer);
}

}  // namespace

void RegisterForkRoutes(Server& s, const AddRoute& add) {
  add("POST", "/rooms/:id/fork", [&s](const http::Request& req) { return forkRoom(s, req); });
}

}  // namespace orv::api
