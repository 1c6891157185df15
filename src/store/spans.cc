// The timed steps of each request, kept per room and request group.
#include <SQLiteCpp/SQLiteCpp.h>

#include <utility>

#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

namespace {

// Stores spans in one table and reads them back in two ways: as the whole timeline of one group,
// or as root spans joined to the user messages that began the requests. Writes go through the
// single writer connection, reads through pooled readers. The two sides meet in the keys: a span's
// group_id is matched with the id of a user message, and parent_id 0 marks a root.
constexpr char kSpanSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS spans (
  room_id TEXT NOT NULL,
  group_id INTEGER NOT NULL,
  span_id INTEGER NOT NULL,
  parent_id INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'ok',
  error TEXT NOT NULL DEFAULT '',
  attrs TEXT NOT NULL DEFAULT '{}',
  message_id INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (room_id, group_id, span_id)
);
)sql";

}  // namespace

// Runs inside the write that migrate has open, so it uses the connection it is handed; calling
// write here would lock mu_ a second time. IF NOT EXISTS leaves an existing table as it is, so a
// column added to the schema text also needs an ALTER TABLE, as migrate does for messages.
Status Store::migrateSpans(SQLite::Database& db) {
  db.exec(kSpanSchema);
  return {};
}

Status Store::InsertSpans(const std::vector<Span>& spans) {
  // An empty batch returns before mu_ is taken or a transaction begins.
  if (spans.empty()) return {};
  return write([&](SQLite::Database& db) -> Status {
    // Rolls back when destroyed without a commit, so an exception from one span leaves none of the
    // batch stored; guarded turns it into the returned error.
    SQLite::Transaction tx(db);
    // A span with the same room, group and span id replaces the whole stored row.
    SQLite::Statement q(db,
                        "INSERT OR REPLACE INTO spans (room_id, group_id, span_id, parent_id, "
                        "kind, name, agent, start_ms, end_ms, status, error, attrs, message_id) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const Span& s : spans) {
      // A statement that has run must be reset before it accepts new bindings.
      q.reset();
      q.bind(1, s.RoomID);
      q.bind(2, s.GroupID);
      q.bind(3, s.ID);
      q.bind(4, s.ParentID);
      q.bind(5, s.Kind);
      q.bind(6, s.Name);
      q.bind(7, s.Agent);
      q.bind(8, s.StartMs);
      q.bind(9, s.EndMs);
      q.bind(10, s.Status);
      q.bind(11, s.Error);
      // The column's default applies only when an INSERT omits the column, so empty attributes are
      // replaced here.
      q.bind(12, s.Attrs.empty() ? std::string("{}") : s.Attrs);
      q.bind(13, s.MessageID);
      q.exec();
    }
    tx.commit();
    return {};
  });
}

Result<std::vector<Span>> Store::GetSpans(const std::string& roomID, int64_t groupID) {
  std::vector<Span> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    // Spans that start in the same millisecond are ordered by id. A group without spans gives an
    // empty list, not an error.
    SQLite::Statement q(db,
                        "SELECT span_id, parent_id, kind, name, agent, start_ms, end_ms, status, "
                        "error, attrs, message_id FROM spans WHERE room_id = ? AND group_id = ? "
                        "ORDER BY start_ms, span_id");
    q.bind(1, roomID);
    q.bind(2, groupID);
    while (q.executeStep()) {
      Span s;
      s.RoomID = roomID;
      s.GroupID = groupID;
      // Result columns count from 0 in SELECT order, while bound parameters count from 1.
      s.ID = q.getColumn(0).getInt64();
      s.ParentID = q.getColumn(1).getInt64();
      s.Kind = textOrEmpty(q.getColumn(2));
      s.Name = textOrEmpty(q.getColumn(3));
      s.Agent = textOrEmpty(q.getColumn(4));
      s.StartMs = q.getColumn(5).getInt64();
      s.EndMs = q.getColumn(6).getInt64();
      s.Status = textOrEmpty(q.getColumn(7));
      s.Error = textOrEmpty(q.getColumn(8));
      s.Attrs = textOrEmpty(q.getColumn(9));
      s.MessageID = q.getColumn(10).getInt64();
      out.push_back(std::move(s));
    }
    return {};
  }));
  return out;
}

Result<std::vector<Store::RequestRow>> Store::GetRequests(const std::string& roomID, int limit,
                                                          int offset) {
  // SQLite would take 0 as no rows and a negative limit as no limit at all.
  if (limit <= 0) limit = 200;
  std::vector<RequestRow> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "SELECT m.id, m.agent, m.content, m.created_at, s.start_ms, s.end_ms, "
                        "s.status, s.error, s.attrs, s.span_id FROM messages m "
                        "LEFT JOIN spans s ON s.room_id = m.room_id AND s.group_id = m.id "
                        "AND s.parent_id = 0 WHERE m.room_id = ? AND m.role = 'user' "
                        "ORDER BY m.id DESC LIMIT ? OFFSET ?");
    q.bind(1, roomID);
    q.bind(2, limit);
    q.bind(3, offset);
    while (q.executeStep()) {
      RequestRow r;
      r.User.ID = q.getColumn(0).getInt64();
      r.User.RoomID = roomID;
      r.User.Agent = textOrEmpty(q.getColumn(1));
      r.User.Role = "user";
      r.User.Content = textOrEmpty(q.getColumn(2));
      r.User.CreatedAt = textOrEmpty(q.getColumn(3));
      // start_ms is NOT NULL in the table, so a NULL here means the LEFT JOIN found no root span;
      // the request is still listed, with Root unset.
      if (!q.getColumn(4).isNull()) {
        Span s;
        s.RoomID = roomID;
        s.GroupID = r.User.ID;
        // The query selects no kind, name, agent or message_id; GetSpans reads those.
        s.Kind = "request";
        s.StartMs = q.getColumn(4).getInt64();
        s.EndMs = q.getColumn(5).getInt64();
        s.Status = textOrEmpty(q.getColumn(6));
        s.Error = textOrEmpty(q.getColumn(7));
        s.Attrs = textOrEmpty(q.getColumn(8));
        s.ID = q.getColumn(9).getInt64();
        r.Root = std::move(s);
      }
      out.push_back(std::move(r));
    }
    return {};
  }));
  return out;
}

}  // namespace orv::store
