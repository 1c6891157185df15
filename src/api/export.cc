// GET /rooms/:id/export: the room as one ZIP file — room.md, the workspace
// documents, the transcript as Markdown and the token usage.
#include <zip.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/fs.h"
#include "base/safe_name.h"

namespace orv::api {
namespace {

// The transcript: every stored message with its speaker, role and time;
// documents linked to their file in the archive.
std::string transcript(const std::string& room, const std::vector<store::Message>& msgs) {
  std::string out = "# " + room + "\n";
  for (const auto& m : msgs) {
    out += "\n## " + m.Agent + " (" + m.Role + ") · " + m.CreatedAt + " UTC\n\n";
    if (!m.Filename.empty()) {
      // Without a title the file name doubles as link text: plan.md gives
      // [plan.md](workspace/plan.md). The target has the same workspace/ prefix that exportRoom
      // uses for its entries, so the link resolves inside the unpacked archive.
      std::string title = m.Title.empty() ? m.Filename : m.Title;
      out += "[" + title + "](workspace/" + m.Filename + ")\n\n";
    }
    out += m.Content + "\n";
  }
  return out;
}

// The three room totals are copied from `sums`; by_agent and calls are built from `rows` in one
// pass. The two inputs come from separate store queries and are not checked against each other.
OrderedJson tokenUsage(const store::TokenStats& sums,
                       const std::vector<store::Store::TokenRow>& rows) {
  OrderedJson j;
  j["prompt_tokens"] = sums.PromptTokens;
  j["completion_tokens"] = sums.CompletionTokens;
  j["total_tokens"] = sums.TotalTokens;
  OrderedJson byAgent = OrderedJson::object();
  OrderedJson calls = OrderedJson::array();
  for (const auto& r : rows) {
    // Indexing inserts a null for an agent seen for the first time, which is then replaced by
    // zeros so that the additions below read numbers. Two rows of one agent with totals 15 and 21
    // end as 36 under by_agent, yet stay two entries in calls.
    auto& a = byAgent[r.Agent];
    if (a.is_null())
      a = OrderedJson{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};
    a["prompt_tokens"] = a["prompt_tokens"].get<int64_t>() + r.Prompt;
    a["completion_tokens"] = a["completion_tokens"].get<int64_t>() + r.Completion;
    a["total_tokens"] = a["total_tokens"].get<int64_t>() + r.Total;
    calls.push_back(OrderedJson{{"agent", r.Agent},
                                {"prompt_tokens", r.Prompt},
                                {"completion_tokens", r.Completion},
                                {"total_tokens", r.Total},
                                {"created_at", r.CreatedAt}});
  }
  j["by_agent"] = std::move(byAgent);
  j["calls"] = std::move(calls);
  return j;
}

// An archive built in memory.
class ZipWriter {
 public:
  // When either step fails za_ stays null, which ok() reports; add and finish need a non-null za_.
  ZipWriter() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (src_) {
      // The opened archive takes over one reference to the source and drops it on closing. The
      // extra reference keeps the buffer readable for finish afterwards.
      zip_source_keep(src_);
      za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    }
    zip_error_fini(&err);
  }
  ~ZipWriter() {
    // An archive still open here was never closed successfully, so it is dropped without being
    // written. Our own reference to the source goes last.
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  bool ok() const { return za_ != nullptr; }

  bool add(const std::string& name, std::string data) {
    // libzip gets a pointer to these bytes, not a copy, and reads them only in zip_close. Each
    // string has its own heap allocation so that its address stays put when the vector grows.
    texts_.push_back(std::make_unique<std::string>(std::move(data)));
    const std::string& d = *texts_.back();
    zip_source_t* s = zip_source_buffer(za_, d.data(), d.size(), 0);
    if (!s) return false;
    // On success the archive owns `s`; on failure it is still ours to free. A second entry of the
    // same name replaces the first.
    if (zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(s);
      return false;
    }
    return true;
  }

  // Closes the archive and answers its bytes; empty on failure.
  std::optional<std::string> finish() {
    // A failed close leaves the archive open, so za_ stays set and the destructor discards it.
    // After success the handle is gone and must be cleared, or it would be discarded a second
    // time.
    if (zip_close(za_) < 0) return std::nullopt;
    za_ = nullptr;
    std::string out;
    if (zip_source_open(src_) < 0) return std::nullopt;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(src_, buf, sizeof buf)) > 0) out.append(buf, n);
    zip_source_close(src_);
    // The read loop ends with 0 at the end of the data and with a negative value on an error;
    // partial bytes are not returned.
    if (n < 0) return std::nullopt;
    return out;
  }

 private:
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
  std::vector<std::unique_ptr<std::string>> texts_;  // alive until the archive is closed
};

http::Response exportRoom(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  auto r = s.Rooms().Find(id);
  // An unsafe name and an unknown room get the same answer.
  if (!IsSafeName(id) || !r) return ErrorResponse(404, "room not found");
  ZipWriter zip;
  if (!zip.ok()) return ErrorResponse(500, "cannot build the archive");
  // Collects the result of every add, so the steps below need no check of their own; one failure
  // turns the whole export into a 500. A room.md that cannot be read is simply left out.
  bool added = true;
  if (auto text = ReadFile(r->dir() / "room.md")) added &= zip.add("room.md", std::move(*text));
  for (auto& [file, text] :
       ReadWorkspaceDocuments(r->dir() / "workspace", s.settings().maxFileBytes))
    added &= zip.add("workspace/" + file, std::move(text));
  std::vector<store::Message> msgs;
  store::TokenStats sums;
  std::vector<store::Store::TokenRow> rows;
  // Without a store the export still succeeds, with a transcript of just its heading and an empty
  // list of calls. With one, a failing query ends the export instead of giving an incomplete
  // archive.
  if (const auto& st = s.Store()) {
    auto m = st->GetMessages(id, 1 << 30, 0);
    if (!m) return ErrorResponse(500, m.error().message());
    msgs = std::move(*m);
    auto t = st->GetRoomTokenStats(id);
    if (!t) return ErrorResponse(500, t.error().message());
    sums = *t;
    auto tr = st->GetTokenRows(id);
    if (!tr) return ErrorResponse(500, tr.error().message());
    rows = std::move(*tr);
  }
  added &= zip.add("transcript.md", transcript(id, msgs));
  added &= zip.add("token-usage.json", DumpJson(tokenUsage(sums, rows)) + "\n");
  if (!added) return ErrorResponse(500, "cannot build the archive");
  auto bytes = zip.finish();
  if (!bytes) return ErrorResponse(500, "cannot build the archive");
  http::Response resp;
  resp.content_type = "application/zip";
  resp.body = std::move(*bytes);
  std::string encoded;
  // Percent-encodes the UTF-8 bytes for filename*: "my room" becomes my%20room.zip. The unsigned
  // type keeps bytes from 0x80 up positive for isalnum and the shift: 0xC3 gives the digits 12 and
  // 3, so %C3.
  for (unsigned char c : id + ".zip") {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  // Clients that do not understand filename* fall back on the plain ASCII name.
  resp.headers.emplace_back("Content-Disposition",
                            "attachment; filename=\"room.zip\"; filename*=UTF-8''" + encoded);
  return resp;
}

}  // namespace

void RegisterExportRoutes(Server& s, const AddRoute& add) {
  // The handler keeps a reference to the server, which must outlive the route.
  add("GET", "/rooms/:id/export", [&s](const http::Request& req) { return exportRoom(s, req); });
}

}  // namespace orv::api
