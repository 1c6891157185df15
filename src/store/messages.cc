// The chat transcript of every room.
#include <exception>
#include <utility>

#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

namespace {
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
      q.bind(7);
    }
    q.bind(8, msg.PartType.empty() ? std::string("text") : msg.PartType);
    q.exec();
    id = db.getLastInsertRowid();
    tx.commit();
    queueForIndex(id);
    return {};
  }));
  return id;
}

Result<std::vector<Message>> Store::GetMessages(const std::string& roomID, int limit, int offset,
                                                ExtraParts with) {
  if (limit <= 0) limit = kDefaultMessageLimit;
  std::vector<Message> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "SELECT id, room_id, agent, role, content, filename, title, group_id, "
                        "created_at, part_type FROM messages WHERE room_id = ? "
                        "AND (? OR part_type IS NOT 'reasoning') "
                        "AND (? OR part_type IS NOT 'tool') "
                        "AND (? OR part_type IS NOT 'approval') "
                        "ORDER BY created_at ASC, id ASC LIMIT ? OFFSET ?");
    SQLite::bind(q, roomID, with.reasoning ? 1 : 0, with.tools ? 1 : 0, with.approvals ? 1 : 0,
                 limit, offset);
    while (q.executeStep()) {
      Message m;
      m.ID = q.getColumn(0).getInt64();
      m.RoomID = textOrEmpty(q.getColumn(1));
      m.Agent = textOrEmpty(q.getColumn(2));
      m.Role = textOrEmpty(q.getColumn(3));
      m.Content = textOrEmpty(q.getColumn(4));
      m.Filename = textOrEmpty(q.getColumn(5));
      m.Title = textOrEmpty(q.getColumn(6));
      if (!q.getColumn(7).isNull()) m.GroupID = q.getColumn(7).getInt64();
      m.CreatedAt = textOrEmpty(q.getColumn(8));
      m.PartType = q.getColumn(9).isNull() ? "text" : q.getColumn(9).getString();
      out.push_back(std::move(m));
    }
    return {};
  }));
  return out;
}

}  // namespace orv::store
