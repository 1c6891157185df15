// GET /rooms/:id/export: the room as one ZIP file — room.md, the workspace
// documents, the transcript as Markdown and the token usage — streamed as
// it is written.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// The transcript (after its title line "# room"): every stored message with
// its speaker, role and time; documents linked to their file in the
// archive. One page of messages at a time.
std::string transcriptPart(const std::vector<store::Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    out += "\n## " + m.Agent + " (" + m.Role + ") · " + m.CreatedAt + " UTC\n\n";
    if (!m.Filename.empty()) {
      std::string title = m.Title.empty() ? m.Filename : m.Title;
      out += "[" + title + "](workspace/" + m.Filename + ")\n\n";
    }
    out += m.Content + "\n";
  }
  return out;
}

OrderedJson tokenUsage(const store::TokenStats& sums,
                       const std::vector<store::Store::TokenRow>& rows) {
  OrderedJson j;
  j["prompt_tokens"] = sums.PromptTokens;
  j["completion_tokens"] = sums.CompletionTokens;
  j["total_tokens"] = sums.TotalTokens;
  OrderedJson byAgent = OrderedJson::object();
  OrderedJson calls = OrderedJson::array();
  for (const auto& r : rows) {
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

// The archive, written while the answer is sent: each Next compresses the
// next part of an entry (a piece of a file, a page of messages) until a
// piece of output is ready, so memory does not grow with the room and a
// peer that does not read holds one piece. Entries have no size in their
// header (ZIP data descriptors), so a file that changes while it is read
// stays whole in the archive.
class ZipStream final : public http::BodyStream {
 public:
  struct Entry {
    enum class Kind { kFile, kTranscript, kTokenUsage } kind;
    std::string name;
    std::filesystem::path path;  // for kFile
  };

  ZipStream(std::string room, std::vector<Entry> entries, std::shared_ptr<store::Store> st)
      : room_(std::move(room)), entries_(std::move(entries)), store_(std::move(st)) {}
  ~ZipStream() override {
    if (fd_ >= 0) ::close(fd_);
    if (entry_) archive_entry_free(entry_);
    if (a_) archive_write_free(a_);
  }

  // Sets the archive up; false when the library refuses.
  bool open() {
    a_ = archive_write_new();
    if (!a_ || archive_write_set_format_zip(a_) != ARCHIVE_OK) return false;
    (void)archive_write_set_options(a_, "zip:hdrcharset=UTF-8,zip:compression-level=1");
    // Written at once, not gathered into blocks.
    archive_write_set_bytes_per_block(a_, 0);
    archive_write_set_bytes_in_last_block(a_, 1);
    return archive_write_open2(a_, this, nullptr, &ZipStream::onWrite, nullptr, nullptr) ==
           ARCHIVE_OK;
  }

  bool Next(std::string& piece, bool& more) override {
    piece.clear();
    out_ = &piece;
    bool ok = true;
    while (ok && !finished_ && piece.size() < kPiece) ok = step();
    out_ = nullptr;
    if (!ok) Logf("[export] room %s: the archive stopped: %s", room_.c_str(), why_.c_str());
    more = !finished_;
    return ok;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  static constexpr int kPageRows = 50;

  static la_ssize_t onWrite(archive*, void* self, const void* buf, size_t n) {
    auto* z = static_cast<ZipStream*>(self);
    if (z->out_) z->out_->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  bool check(int rc) { return rc >= ARCHIVE_WARN || fail(archive_error_string(a_) ?: "zip"); }
  bool data(std::string_view bytes) {
    if (bytes.empty()) return true;
    return archive_write_data(a_, bytes.data(), bytes.size()) >= 0 ||
           fail(archive_error_string(a_) ?: "zip");
  }

  // The next page of the transcript into pending_; the last one ends it.
  bool nextTranscriptPage() {
    ended_ = true;
    if (!store_) return true;
    auto page = store_->GetMessages(room_, kPageRows, static_cast<int>(offset_));
    if (!page) return fail(page.error().message());
    offset_ += page->size();
    pending_ = transcriptPart(*page);
    ended_ = page->size() < static_cast<size_t>(kPageRows);
    return true;
  }

  bool tokenUsageText() {
    store::TokenStats sums;
    std::vector<store::Store::TokenRow> rows;
    if (store_) {
      auto t = store_->GetRoomTokenStats(room_);
      if (!t) return fail(t.error().message());
      sums = *t;
      auto tr = store_->GetTokenRows(room_);
      if (!tr) return fail(tr.error().message());
      rows = std::move(*tr);
    }
    pending_ = DumpJson(tokenUsage(sums, rows)) + "\n";
    ended_ = true;
    return true;
  }

  // One step: opens the next entry, adds a part of the open one, or closes
  // the archive.
  bool step() {
    if (!open_) {
      if (next_ == entries_.size()) {
        if (!check(archive_write_close(a_))) return false;
        finished_ = true;
        return true;
      }
      const Entry& e = entries_[next_];
      if (e.kind == Entry::Kind::kFile) {
        auto opened = OpenData(e.path, O_RDONLY);
        if (!opened) return fail(opened.error().message());
        fd_ = *opened;
      }
      if (!entry_) entry_ = archive_entry_new();
      archive_entry_clear(entry_);
      archive_entry_set_pathname_utf8(entry_, e.name.c_str());
      archive_entry_set_filetype(entry_, AE_IFREG);
      archive_entry_set_perm(entry_, 0644);
      archive_entry_set_mtime(entry_, std::time(nullptr), 0);
      if (!check(archive_write_header(a_, entry_))) return false;
      open_ = true;
      offset_ = 0;
      if (e.kind == Entry::Kind::kTranscript) pending_ = "# " + room_ + "\n";
      return true;
    }
    const Entry& e = entries_[next_];
    bool done = false;
    switch (e.kind) {
      case Entry::Kind::kFile: {
        char buf[kPiece];
        ssize_t n;
        do {
          n = ::read(fd_, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail("read " + e.name + ": " + std::strerror(errno));
        if (n == 0) {
          ::close(fd_);
          fd_ = -1;
          done = true;
        } else if (!data(std::string_view(buf, static_cast<size_t>(n)))) {
          return false;
        }
        break;
      }
      case Entry::Kind::kTranscript:
      case Entry::Kind::kTokenUsage:
        if (pending_.size() > pendingAt_) {
          size_t n = std::min(kPiece, pending_.size() - pendingAt_);
          if (!data(std::string_view(pending_).substr(pendingAt_, n))) return false;
          pendingAt_ += n;
          break;
        }
        pending_.clear();
        pendingAt_ = 0;
        if (ended_) {
          done = true;
        } else if (!(e.kind == Entry::Kind::kTranscript ? nextTranscriptPage()
                                                        : tokenUsageText())) {
          return false;
        }
        break;
    }
    if (!done) return true;
    open_ = false;
    ended_ = false;
    ++next_;
    return check(archive_write_finish_entry(a_));
  }

  const std::string room_;
  const std::vector<Entry> entries_;
  const std::shared_ptr<store::Store> store_;
  archive* a_ = nullptr;
  archive_entry* entry_ = nullptr;
  std::string* out_ = nullptr;  // where the archive's bytes go during Next
  size_t next_ = 0;             // the entry being written
  bool open_ = false;           // its header is written
  int fd_ = -1;                 // the file being read
  size_t offset_ = 0;           // the transcript's messages read
  std::string pending_;         // text of the open entry not yet written, from pendingAt_
  size_t pendingAt_ = 0;
  bool ended_ = false;  // pending_ holds the entry's last text
  bool finished_ = false;
  std::string why_;
};

http::Response exportRoom(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  auto r = s.Rooms().Find(id);
  if (!IsSafeName(id) || !r) return ErrorResponse(404, "room not found");
  using Kind = ZipStream::Entry::Kind;
  std::vector<ZipStream::Entry> entries;
  if (std::error_code ec; std::filesystem::is_regular_file(r->dir() / "room.md", ec))
    entries.push_back({Kind::kFile, "room.md", r->dir() / "room.md"});
  for (auto& [file, path] :
       ListWorkspaceDocuments(r->dir() / "workspace", s.settings().maxFileBytes))
    entries.push_back({Kind::kFile, "workspace/" + file, std::move(path)});
  entries.push_back({Kind::kTranscript, "transcript.md", {}});
  entries.push_back({Kind::kTokenUsage, "token-usage.json", {}});
  auto zip = std::make_shared<ZipStream>(id, std::move(entries), s.Store());
  if (!zip->open()) return ErrorResponse(500, "cannot build the archive");
  http::Response resp;
  resp.content_type = "application/zip";
  resp.stream = std::move(zip);
  std::string encoded;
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
  resp.headers.emplace_back("Content-Disposition",
                            "attachment; filename=\"room.zip\"; filename*=UTF-8''" + encoded);
  return resp;
}

}  // namespace

void RegisterExportRoutes(Server& s, const AddRoute& add) {
  add("GET", "/rooms/:id/export", [&s](const http::Request& req) { return exportRoom(s, req); });
}

}  // namespace orv::api
