// The SQLite store: chat transcripts, saved versions of workspace documents,
// token usage per agent and scheduled messages, all queried by room.
//
// One database file, one writer connection and a small pool of reader
// connections. Every write runs under `mu`; reads take a reader connection of
// their own and run in parallel with a write (WAL mode lets them see the last
// committed state without waiting).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/json.h"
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
struct ExtraParts {
  bool reasoning = false;
  bool tools = false;
  bool approvals = false;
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
  // sch.RoomID; no matching row is not an error.
  Status UpdateSchedule(const Schedule& sch);
  Status DeleteSchedule(const std::string& roomID, const std::string& id);
  Status UpdateLastRun(const std::string& id, const std::string& lastRunAt);
  Status DisableSchedule(const std::string& id);
  // The enabled rows of all rooms, in the database's order.
  Result<std::vector<Schedule>> GetAllEnabled();

  // Deletes every message, file version, token-usage row and schedule of the
  // room in one transaction (nothing is deleted when one statement fails).
  Status DeleteRoomRows(const std::string& roomID);

 private:
  using Op = std::function<Status(SQLite::Database&)>;

  explicit Store(std::string path);
  Status migrate();
  // Runs `op` on the writer connection under `mu`.
  Status write(const Op& op);
  // Runs `op` on a reader connection of the pool, without `mu`.
  Status read(const Op& op);

  const std::string path_;

  // Serialises every write operation (messages, file versions, token usage,
  // schedules): each holds it from its start to its end. Also guards writer_.
  Mutex mu ACQUIRED_BEFORE(poolMu_);
  std::unique_ptr<SQLite::Database> writer_;  // null once closed

  // Guards idle_ and closed_. Held only to check a reader connection out or
  // back in, never during a query.
  Mutex poolMu_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_ GUARDED_BY(poolMu_);
  bool closed_ GUARDED_BY(poolMu_) = false;
};

}  // namespace orv::store
