// The chat transcript of every room.
#include <exception>
#include <utility>

#include "store/message_rows.h"
#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

namespace {
// Appends messages to the transcript and reads them back a page at a time, oldest first. An insert
// commits its row before handing the id to the search index queue, so the index may lag behind the
// table, while a listing depends on the table alone.
constexpr int kDefaultMessageLimit = 200;
}  // namespace

Result<int64_t> Store::InsertMessage(const Message& msg) {
  int64_t id = 0;
  ORV_TRY(write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO messages (room_id, agent, role, content, filename, title, "
                        "group_id, part_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::bind(q, msg.RoomID, msg.Agent, msg.Role, msg.Content);
    bindNilIfEmpty(q, 5, msg.Filename);
    bindNilIfEmpty(q, 6, msg.Title);
    if (msg.GroupID) {
      q.bind(7, *msg.GroupID);
    } else {
      // A bind without a value stores NULL, so a message without a group stays distinct from one
      // in group 0.
      q.bind(7);
    }
    q.bind(8, msg.PartType.empty() ? std::string("text") : msg.PartType);
    q.exec();
    id = db.getLastInsertRowid();
    tx.commit();
    // Queued only after the commit: a failed insert throws before this line and leaves no id
    // behind.
    queueForIndex(id);
    return {};
  }));
  return id;
}

Result<std::vector<Message>> Store::GetMessages(const std::string& roomID, int limit, int offset,
                                                ExtraParts with) {
  // SQLite reads a negative LIMIT as no limit at all, so such values become 200 here.
  if (limit <= 0) limit = kDefaultMessageLimit;
  std::vector<Message> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, "SELECT " + MessageColumns() + " FROM messages WHERE room_id = ? AND " +
                                ListedCondition("part_type", with) +
                                " ORDER BY created_at ASC, id ASC LIMIT ? OFFSET ?");
    SQLite::bind(q, roomID, limit, offset);
    while (q.executeStep()) out.push_back(ReadMessage(q));
    return {};
  }));
  return out;
}

}  // namespace orv::store
