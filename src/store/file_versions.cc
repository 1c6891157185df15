// Saved versions of workspace files, numbered per room and file name.
#include <exception>
#include <utility>

#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

namespace {

// readFileVersion picks columns by position, so this order and its indexes 0 to 6 must change
// together. The trailing space lets the queries append their WHERE clause directly.
constexpr char kFileVersionColumns[] =
    "SELECT id, room_id, filename, content, agent, version, created_at FROM file_versions ";

// Needs a statement that stands on a row, that is, after executeStep() has returned true.
FileVersion readFileVersion(SQLite::Statement& q) {
  FileVersion v;
  v.ID = q.getColumn(0).getInt64();
  v.RoomID = textOrEmpty(q.getColumn(1));
  v.Filename = textOrEmpty(q.getColumn(2));
  v.Content = textOrEmpty(q.getColumn(3));
  v.Agent = textOrEmpty(q.getColumn(4));
  v.Version = q.getColumn(5).getInt();
  v.CreatedAt = textOrEmpty(q.getColumn(6));
  return v;
}

}  // namespace

Result<int64_t> Store::InsertFileVersion(const std::string& roomID, const std::string& filename,
                                         const std::string& content, const std::string& agent) {
  int64_t id = 0;
  ORV_TRY(write([&](SQLite::Database& db) -> Status {
    // The read and the insert both run under mu_, so two saves of one file
    // never get the same number.
    int last = 0;
    try {
      SQLite::Statement q(db,
                          "SELECT COALESCE(MAX(version), 0) FROM file_versions "
                          "WHERE room_id = ? AND filename = ?");
      SQLite::bind(q, roomID, filename);
      if (q.executeStep()) last = q.getColumn(0).getInt();
    } catch (const std::exception&) {
      last = 0;  // an unreadable maximum counts as no version yet
    }
    Execute(db,
            "INSERT INTO file_versions (room_id, filename, content, agent, version) "
            "VALUES (?, ?, ?, ?, ?)",
            roomID, filename, content, agent, last + 1);
    id = db.getLastInsertRowid();
    return {};
  }));
  return id;
}

Result<std::vector<FileVersion>> Store::GetFileVersions(const std::string& roomID,
                                                        const std::string& filename) {
  std::vector<FileVersion> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    // An unknown room or file name gives an empty list and success, unlike GetFileVersion, which
    // reports kNotFound.
    SQLite::Statement q(db, std::string(kFileVersionColumns) +
                                "WHERE room_id = ? AND filename = ? ORDER BY version DESC");
    q.bind(1, roomID);
    q.bind(2, filename);
    while (q.executeStep()) out.push_back(readFileVersion(q));
    return {};
  }));
  return out;
}

Result<FileVersion> Store::GetFileVersion(const std::string& roomID, const std::string& filename,
                                          int version) {
  FileVersion out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, std::string(kFileVersionColumns) +
                                "WHERE room_id = ? AND filename = ? AND version = ?");
    q.bind(1, roomID);
    q.bind(2, filename);
    q.bind(3, version);
    // Returned rather than thrown: guarded() passes a returned Status on unchanged, so the
    // kNotFound code survives, while an exception would keep only its message.
    if (!q.executeStep()) return Fail("sql: no rows in result set", ErrorCode::kNotFound);
    out = readFileVersion(q);
    return {};
  }));
  return out;
}

}  // namespace orv::store
