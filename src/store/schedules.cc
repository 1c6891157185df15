// Scheduled messages of all rooms.
#include <utility>

#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

namespace {

// Keeps the schedules of all rooms in one table and turns its rows into records and JSON. Both
// listings share this column list and one row reader, and add only their own WHERE clause. Edits
// and deletions coming with a room match on id and room together, while the updates of the last
// run and the enabled flag go by id alone.
constexpr char kScheduleColumns[] =
    "SELECT id, room_id, cron, message, user_name, enabled, once, created_at, last_run_at "
    "FROM schedules ";

// Reads by position, so the indexes must follow the order of kScheduleColumns; a column added in
// the middle there shifts each one after it.
Schedule readSchedule(SQLite::Statement& q) {
  Schedule s;
  s.ID = textOrEmpty(q.getColumn(0));
  s.RoomID = textOrEmpty(q.getColumn(1));
  s.Cron = textOrEmpty(q.getColumn(2));
  s.Message = textOrEmpty(q.getColumn(3));
  s.UserName = textOrEmpty(q.getColumn(4));
  s.Enabled = q.getColumn(5).getInt64() != 0;
  s.Once = q.getColumn(6).getInt64() != 0;
  s.CreatedAt = textOrEmpty(q.getColumn(7));
  s.LastRunAt = textOrEmpty(q.getColumn(8));
  return s;
}

}  // namespace

Result<std::vector<Schedule>> Store::ListSchedules(const std::string& roomID) {
  std::vector<Schedule> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(
        db, std::string(kScheduleColumns) + "WHERE room_id = ? ORDER BY created_at ASC");
    SQLite::bind(q, roomID);
    while (q.executeStep()) out.push_back(readSchedule(q));
    return {};
  }));
  return out;
}

// last_run_at is left out of the insert, so a LastRunAt set in the record is not stored.
Status Store::InsertSchedule(const Schedule& sch) {
  return write([&](SQLite::Database& db) -> Status {
    Execute(db,
            "INSERT INTO schedules (id, room_id, cron, message, user_name, enabled, once, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            sch.ID, sch.RoomID, sch.Cron, sch.Message, sch.UserName, sch.Enabled ? 1 : 0,
            sch.Once ? 1 : 0, sch.CreatedAt);
    return {};
  });
}

// Leaves created_at and last_run_at as they are, whatever the record holds.
Result<bool> Store::UpdateSchedule(const Schedule& sch) {
  bool found = false;
  ORV_TRY(write([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "UPDATE schedules SET cron = ?, message = ?, user_name = ?, enabled = ?, "
                        "once = ? WHERE id = ? AND room_id = ?");
    SQLite::bind(q, sch.Cron, sch.Message, sch.UserName, sch.Enabled ? 1 : 0, sch.Once ? 1 : 0,
                 sch.ID, sch.RoomID);
    // SQLite counts the rows matched, even if their values stay the same, so false means that no
    // schedule has this id in this room.
    found = q.exec() > 0;
    return {};
  }));
  return found;
}

// Succeeds also when nothing matches, so the caller cannot tell a missing schedule from a deleted
// one.
Status Store::DeleteSchedule(const std::string& roomID, const std::string& id) {
  return write([&](SQLite::Database& db) -> Status {
    Execute(db, "DELETE FROM schedules WHERE id = ? AND room_id = ?", id, roomID);
    return {};
  });
}

Status Store::UpdateLastRun(const std::string& id, const std::string& lastRunAt) {
  return write([&](SQLite::Database& db) -> Status {
    Execute(db, "UPDATE schedules SET last_run_at = ? WHERE id = ?", lastRunAt, id);
    return {};
  });
}

// The row stays and still shows up in ListSchedules; only GetAllEnabled stops returning it.
Status Store::DisableSchedule(const std::string& id) {
  return write([&](SQLite::Database& db) -> Status {
    Execute(db, "UPDATE schedules SET enabled = 0 WHERE id = ?", id);
    return {};
  });
}

Result<std::vector<Schedule>> Store::GetAllEnabled() {
  std::vector<Schedule> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    // Covers every room and sets no order, so callers must not rely on one.
    SQLite::Statement q(db, std::string(kScheduleColumns) + "WHERE enabled = 1");
    while (q.executeStep()) out.push_back(readSchedule(q));
    return {};
  }));
  return out;
}

OrderedJson ToJson(const Schedule& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.ID;
  j["room_id"] = s.RoomID;
  j["cron"] = s.Cron;
  j["message"] = s.Message;
  j["user_name"] = s.UserName;
  j["enabled"] = s.Enabled;
  j["once"] = s.Once;
  j["created_at"] = s.CreatedAt;
  j["last_run_at"] = s.LastRunAt;
  return j;
}

}  // namespace orv::store
