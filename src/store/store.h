// The SQLite store: chat transcripts, saved versions of workspace documents,
// token usage per agent and scheduled messages, all queried by room.
//
// One database file, one writer connection and a small pool of reader
// connections. Every write runs under `mu_`; reads take a reader connection of
// their own and run in parallel with a write (WAL mode lets them see the last
// committed state without waiting).
//
// New messages reach the search index a moment after their insert, in
// batches written by the store's index line (one thread while there is
// work, none while idle): indexing one message per transaction cost more
// than the insert itself. Search first writes what waits, so it always sees
// every message inserted before it; Close writes the rest; after a crash the
// next New indexes the messages the index lacks.
//
// Lock order: mu_, then indexMu_, then poolMu_; indexMu_ is never held while
// a statement runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/work_line.h"
#include "store/records.h"
#include "store/schedule.h"

namespace SQLite {
class Database;
}

namespace orv::store {

// One message of a room's transcript.
struct Message {
  int64_t ID = 0;
  std::string RoomID;
  std::string Agent;
  std::string Role;  // "user", "master", "member", "challenge", ...
  std::string Content;
  std::string Filename;            // empty for NULL
  std::string Title;               // empty for NULL
  std::optional<int64_t> GroupID;  // the id of the user message that started the exchange
  std::string CreatedAt;           // as stored: UTC "YYYY-MM-DD HH:MM:SS"
  std::string PartType;            // "text" or "document"
};

// One saved version of a workspace file.
struct FileVersion {
  int64_t ID = 0;
  std::string RoomID;
  std::string Filename;
  std::string Content;
  std::string Agent;
  int Version = 0;
  std::string CreatedAt;
};

// Token sums over a room.
struct TokenStats {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;  // of the completion tokens, spent on reasoning
  int64_t CachedTokens = 0;     // of the prompt tokens, served from the service's cache
};

// The part types of message rows a listing leaves out unless asked for.
// The part types a listing leaves out unless asked for (ExtraParts).
inline constexpr std::string_view kUnlistedParts[] = {"reasoning", "tool", "approval"};

struct ExtraParts {
  bool reasoning = false;
  bool tools = false;
  bool approvals = false;
  // Whether rows of one of kUnlistedParts are asked for.
  bool Shows(std::string_view partType) const {
    return (partType == "reasoning" && reasoning) || (partType == "tool" && tools) ||
           (partType == "approval" && approvals);
  }
};

// Whether a listing shows a row of this part type without ExtraParts. The
// store's queries take the same rule (ListedCondition), so a search hit's
// and a span's position count the rows a listing shows.
inline bool ListedByDefault(std::string_view partType) {
  for (std::string_view hidden : kUnlistedParts)
    if (partType == hidden) return false;
  return true;
}

// When a search gives up (Store::Search).
struct SearchLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> stop;
};

class Store {
 public:
  // Opens (creating when missing) the database file and brings its schema up
  // to date.
  static Result<std::shared_ptr<Store>> New(const std::string& dbPath);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection; later calls fail with "sql: database is closed".
  Status Close();

  // Messages. Empty Filename/Title and an absent GroupID are stored as NULL,
  // an empty PartType as "text". Returns the new row id.
  Result<int64_t> InsertMessage(const Message& msg);
  // Oldest first (created_at, then id); a limit of 0 or less means 200.
  // Rows of the part types "reasoning", "tool" and "approval" only when
  // `with` asks for them.
  Result<std::vector<Message>> GetMessages(const std::string& roomID, int limit, int offset,
                                           ExtraParts with = {});

  // File versions: numbered 1, 2, ... per room and file name.
  Result<int64_t> InsertFileVersion(const std::string& roomID, const std::string& filename,
                                    const std::string& content, const std::string& agent);
  // Newest version first.
  Result<std::vector<FileVersion>> GetFileVersions(const std::string& roomID,
                                                   const std::string& filename);
  // A missing version is ErrorCode::kNotFound "sql: no rows in result set".
  Result<FileVersion> GetFileVersion(const std::string& roomID, const std::string& filename,
                                     int version);

  // Token usage.
  Status InsertTokenUsage(const std::string& roomID, const std::string& agent, int64_t prompt,
                          int64_t completion, int64_t total, int64_t reasoning = 0,
                          int64_t cached = 0);
  // Zeros for a room without rows.
  Result<TokenStats> GetRoomTokenStats(const std::string& roomID);

  // Schedules.
  // Ordered by created_at (as text).
  Result<std::vector<Schedule>> ListSchedules(const std::string& roomID);
  // Inserts every field but LastRunAt; a taken id fails with the constraint error.
  Status InsertSchedule(const Schedule& sch);
  // Sets Cron, Message, UserName, Enabled and Once on the row with sch.ID in
  // sch.RoomID; false when no row matches (nothing changes, no error).
  Result<bool> UpdateSchedule(const Schedule& sch);
  Status DeleteSchedule(const std::string& roomID, const std::string& id);
  Status UpdateLastRun(const std::string& id, const std::string& lastRunAt);
  Status DisableSchedule(const std::string& id);
  // The enabled rows of all rooms, in the database's order.
  Result<std::vector<Schedule>> GetAllEnabled();

  // Deletes every message, file version, token-usage row, schedule, search
  // entry, document record and span of the
  // room in one transaction (nothing is deleted when one statement fails).
  Status DeleteRoomRows(const std::string& roomID);

  // Search (search.cc). Messages are indexed as they are inserted, documents
  // as they are saved; rows and files older than the index are indexed by
  // New and IndexRoomDocuments. `query` is the user's text (see
  // search_query.h; a text with nothing to look for is kInvalid); an empty
  // roomID searches every room. At most `limit` hits, best first.
  // A search ends early when `limits.stop` answers true or its deadline
  // passes: the hits found so far are returned and *cut is set.
  Result<std::vector<SearchHit>> Search(const std::string& query, const std::string& roomID,
                                        int limit, const SearchLimits& limits = {},
                                        bool* cut = nullptr);
  // Records the new text of a document (search index and document history).
  // With `replaced`, the text it replaced is kept as the next file version
  // (as InsertFileVersion, written by `replacedAgent`) in the same
  // transaction.
  // `alongside` (the write of the file itself) runs last inside the
  // transaction: when it fails nothing is recorded, and when the record
  // fails it does not run, so a text never changes without its version.
  Status RecordDocumentSave(const std::string& roomID, const std::string& filename,
                            const std::string& content, const std::string& agent,
                            const std::string* replaced = nullptr,
                            const std::string& replacedAgent = "",
                            const std::function<Status()>& alongside = {});
  // Records that a document is gone.
  Status RecordDocumentRemoval(const std::string& roomID, const std::string& filename);
  // The start-up pass over the files on disk, one file at a time (so that
  // a large workspace is never held whole): the names of the room's
  // documents in the index; a file's text, recorded (as observed) when the
  // index holds another text or none (true then); a document the index
  // holds that is gone from the disk, recorded as removed.
  Result<std::vector<std::string>> IndexedDocumentNames(const std::string& roomID);
  Result<bool> IndexFoundDocument(const std::string& roomID, const std::string& filename,
                                  const std::string& text);
  Status IndexMissingDocument(const std::string& roomID, const std::string& filename);
  // The document history of a room, oldest first.
  Result<std::vector<DocumentSave>> GetDocumentSaves(const std::string& roomID);

  // Forking (fork_rows.cc). One message by id; kNotFound when there is none.
  Result<Message> GetMessage(int64_t id);
  // The number of the room's messages before message `id` in transcript
  // order (the offset of its page); kNotFound when the room has no such id.
  Result<int64_t> GetMessagePosition(const std::string& roomID, int64_t id);
  // Copies the messages of `from` with an id up to `through` into `to` (new
  // ids, group ids mapped to the copies, times kept) and records `docs` as
  // the documents of `to` after the copy of `through`, in one transaction.
  // Returns the id of the copy of `through`.
  Result<int64_t> CopyConversation(const std::string& from, const std::string& to, int64_t through,
                                   const std::vector<std::pair<std::string, std::string>>& docs);
  // Every token-usage row of the room, oldest first: (agent, prompt,
  // completion, total, created_at, cached where the service reported it).
  struct TokenRow {
    std::string Agent;
    int64_t Prompt = 0, Completion = 0, Total = 0;
    std::string CreatedAt;
    int64_t Cached = 0;
  };
  Result<std::vector<TokenRow>> GetTokenRows(const std::string& roomID);

  // Request spans (spans.cc). Insert stores finished spans of one request.
  Status InsertSpans(const std::vector<Span>& spans);
  Result<std::vector<Span>> GetSpans(const std::string& roomID, int64_t groupID);
  // The room's requests (its user messages), newest first, each with the
  // root span of its timeline when one was recorded.
  struct RequestRow {
    Message User;
    std::optional<Span> Root;
  };
  Result<std::vector<RequestRow>> GetRequests(const std::string& roomID, int limit, int offset);

 private:
  using Op = std::function<Status(SQLite::Database&)>;

  explicit Store(std::string path);
  Status migrate();
  Status migrateSearch(SQLite::Database& db);
  Status migrateSpans(SQLite::Database& db);
  // Runs `op` on the writer connection under `mu_`.
  Status write(const Op& op);
  // Runs `op` on a reader connection of the pool, without `mu_`.
  Status read(const Op& op);
  // Search index (search.cc): notes a committed message for the index, the
  // index line's job (waits a moment for a batch, then writes it), and the
  // write of every message that waits.
  void queueForIndex(int64_t id) EXCLUDES(indexMu_);
  void indexBatch() EXCLUDES(mu_, indexMu_);
  void indexWaiting() EXCLUDES(mu_, indexMu_);

  const std::string path_;

  // Serialises every write operation (messages, file versions, token usage,
  // schedules): each holds it from its start to its end. Also guards writer_.
  Mutex mu_ ACQUIRED_BEFORE(poolMu_);
  std::unique_ptr<SQLite::Database> writer_;  // null once closed

  // Guards idle_ and closed_. Held only to check a reader connection out or
  // back in, never during a query.
  Mutex poolMu_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_ GUARDED_BY(poolMu_);
  bool closed_ GUARDED_BY(poolMu_) = false;

  // Messages committed but not yet in the search index, oldest first.
  Mutex indexMu_ ACQUIRED_AFTER(mu_) ACQUIRED_BEFORE(poolMu_);
  std::vector<int64_t> unindexed_ GUARDED_BY(indexMu_);
  bool indexQueued_ GUARDED_BY(indexMu_) = false;  // a job of indexLine_ will take them
  bool indexClosing_ GUARDED_BY(indexMu_) = false;
  CondVar indexFull_;  // a batch is full, or Close began
  // Runs indexBatch; declared last, so that it is joined before the members
  // its job uses are destroyed.
  WorkLine indexLine_;
};

}  // namespace orv::store
