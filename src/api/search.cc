// GET /search: ranked hits over the stored messages and the workspace
// documents of every room (or of one), and the start-up pass that indexes
// workspace files the index does not know yet.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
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
#include "base/text.h"

namespace orv::api {
namespace {

// The snippet as HTML: the text escaped, each match inside <mark></mark>.
std::string markedSnippet(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 16);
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
      default:
        out += c;
    }
  }
  return out;
}

// Bounds of a search: its text, its time, and the searches that run at once
// (each holds a worker and a reader connection). A costly search answers
// what it found within the time, marked "timed_out"; one whose client left
// stops at once.
constexpr size_t kMaxQueryChars = 256;
constexpr auto kSearchTimeLimit = std::chrono::seconds(2);
constexpr int kMaxSearches = 4;
std::atomic<int> runningSearches{0};

// One of the kMaxSearches places, held for a scope; !ok() when all are taken.
class SearchPlace {
 public:
  SearchPlace() : ok_(runningSearches.fetch_add(1) < kMaxSearches) {}
  ~SearchPlace() { runningSearches.fetch_sub(1); }
  SearchPlace(const SearchPlace&) = delete;
  SearchPlace& operator=(const SearchPlace&) = delete;
  bool ok() const { return ok_; }

 private:
  const bool ok_;
};

http::Response search(Server& s, const http::Request& req) {
  std::string q = req.Query("q");
  if (CountChars(q) > kMaxQueryChars)
    return ErrorResponse(400,
                         Sprintf("search text too long (at most %zu characters)", kMaxQueryChars));
  std::string room = req.Query("room");
  if (!room.empty() && !IsSafeName(room)) return ErrorResponse(400, "invalid room id");
  int limit = 0;
  if (std::string l = req.Query("limit"); !l.empty()) {
    try {
      limit = std::stoi(l);
    } catch (const std::exception&) {
      return ErrorResponse(400, "limit must be a whole number");
    }
  }
  const auto& st = s.Store();
  if (!st) return ErrorResponse(503, "search needs the database");
  SearchPlace place;
  if (!place.ok())
    return ErrorResponse(
        503, Sprintf("too many searches at once (%d); try again in a moment", kMaxSearches));
  store::SearchLimits limits;
  const auto started = std::chrono::steady_clock::now();
  limits.deadline = started + kSearchTimeLimit;
  limits.stop = [&req] { return req.ClientGone(); };
  bool cut = false;
  auto hits = st->Search(q, room, limit, limits, &cut);
  if (cut) {
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (req.ClientGone()) {
      Logf("[search] stopped after %.1f s: the client has gone", took);
    } else {
      Logf("[search] stopped at the time limit (%.1f s): %zu hits so far", took,
           hits ? hits->size() : 0);
    }
  }
  if (!hits) {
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
  if (cut) body["timed_out"] = true;
  // Documents written while the server was down may be missing until the
  // start-up pass has ended.
  if (WorkspacesIndexing()) body["indexing"] = true;
  return JsonResponse(200, body);
}

}  // namespace

namespace {

// Calls fn(name, path) for every regular file of the workspace up to
// maxBytes whose name (and whose directories' names) do not begin with ".".
template <typename Fn>
void forEachWorkspaceFile(const std::filesystem::path& workspace, uint64_t maxBytes, Fn fn) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(workspace, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) {
      if (entry.is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    if (entry.file_size(ec) > maxBytes || ec) continue;
    fn(entry.path().lexically_relative(workspace).generic_string(), entry.path());
  }
}

// Whether the file can be read and holds no NUL byte, read in pieces.
bool isTextFile(const std::filesystem::path& path) {
  auto opened = OpenData(path, O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;
  char buf[65536];
  bool text = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memchr(buf, 0, static_cast<size_t>(n))) {
      text = n == 0;
      break;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ReadWorkspaceDocuments(
    const std::filesystem::path& workspace, uint64_t maxBytes) {
  std::vector<std::pair<std::string, std::string>> files;
  forEachWorkspaceFile(workspace, maxBytes, [&](std::string name, const std::filesystem::path& p) {
    auto text = ReadFile(p);
    if (!text || text->find('\0') != std::string::npos) return;
    files.emplace_back(std::move(name), std::move(*text));
  });
  return files;
}

std::vector<std::pair<std::string, std::filesystem::path>> ListWorkspaceDocuments(
    const std::filesystem::path& workspace, uint64_t maxBytes) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  forEachWorkspaceFile(workspace, maxBytes, [&](std::string name, const std::filesystem::path& p) {
    if (isTextFile(p)) files.emplace_back(std::move(name), p);
  });
  return files;
}

namespace {
std::atomic<int> indexersRunning{0};
}  // namespace

bool WorkspacesIndexing() { return indexersRunning.load() > 0; }

WorkspaceIndexer::WorkspaceIndexer(Server& s) {
  indexersRunning.fetch_add(1);
  thread_ = std::thread([this, &s] {
    run(s);
    indexersRunning.fetch_sub(1);
  });
}

WorkspaceIndexer::~WorkspaceIndexer() { Stop(); }

void WorkspaceIndexer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void WorkspaceIndexer::run(Server& s) {
  const auto& st = s.Store();
  if (!st) return;
  std::vector<std::pair<std::string, std::filesystem::path>> rooms;
  s.Rooms().ForEach([&](const std::string& id, const std::shared_ptr<room::Room>& r) {
    rooms.emplace_back(id, r->dir());
  });
  const auto started = std::chrono::steady_clock::now();
  size_t recorded = 0;
  for (const auto& [id, dir] : rooms) {
    if (stop_.load()) break;
    auto indexed = st->IndexedDocumentNames(id);
    if (!indexed) {
      Logf("[search] 索引房间 %s 的文档失败: %s", id.c_str(), indexed.error().message().c_str());
      continue;
    }
    std::set<std::string> gone(indexed->begin(), indexed->end());
    Status failed;
    forEachWorkspaceFile(dir / "workspace", s.settings().maxFileBytes,
                         [&](std::string name, const std::filesystem::path& p) {
                           if (stop_.load() || !failed) return;
                           auto text = ReadFile(p);
                           if (!text || text->find('\0') != std::string::npos) return;
                           gone.erase(name);
                           auto done = st->IndexFoundDocument(id, name, *text);
                           if (!done) failed = Fail(std::move(done).error());
                           if (done && *done) ++recorded;
                         });
    if (stop_.load()) break;
    for (const auto& name : gone) {
      if (!failed) break;
      failed = st->IndexMissingDocument(id, name);
    }
    if (!failed)
      Logf("[search] 索引房间 %s 的文档失败: %s", id.c_str(), failed.error().message().c_str());
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Logf("[search] workspace index %s: %zu rooms, %zu documents recorded, %.1f s",
       stop_.load() ? "stopped" : "complete", rooms.size(), recorded, took);
}

void RegisterSearchRoutes(Server& s, const AddRoute& add) {
  add("GET", "/search", [&s](const http::Request& req) { return search(s, req); });
}

}  // namespace orv::api
