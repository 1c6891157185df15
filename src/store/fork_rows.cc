// Reading single messages and copying a conversation into a new room.
#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <utility>

#include "store/message_rows.h"
#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

Result<Message> Store::GetMessage(int64_t id) {
  Message m;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, "SELECT " + MessageColumns() + " FROM messages WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return Fail("sql: no rows in result set", ErrorCode::kNotFound);
    m = ReadMessage(q);
    return {};
  }));
  return m;
}

Result<int64_t> Store::GetMessagePosition(const std::string& roomID, int64_t id) {
  int64_t pos = 0;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(
        db, "SELECT " + ListingPosition("m") + " FROM messages m WHERE m.id = ? AND m.room_id = ?");
    q.bind(1, id);
    q.bind(2, roomID);
    if (!q.executeStep()) return Fail("sql: no rows in result set", ErrorCode::kNotFound);
    pos = q.getColumn(0).getInt64();
    return {};
  }));
  return pos;
}

Result<int64_t> Store::CopyConversation(
    const std::string& from, const std::string& to, int64_t through,
    const std::vector<std::pair<std::string, std::string>>& docs) {
  int64_t copyOfThrough = 0;
  ORV_TRY(write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    SQLite::Statement q(db, "SELECT " + MessageColumns() +
                                " FROM messages WHERE room_id = ? AND id <= ? ORDER BY id");
    q.bind(1, from);
    q.bind(2, through);
    SQLite::Statement ins(db,
                          "INSERT INTO messages (room_id, agent, role, content, filename, title, "
                          "group_id, created_at, part_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement idx(db, "INSERT INTO search_messages (rowid, content) VALUES (?, ?)");
    std::map<int64_t, int64_t> copies;  // old id -> new id
    while (q.executeStep()) {
      Message m = ReadMessage(q);
      ins.reset();
      SQLite::bind(ins, to, m.Agent, m.Role, m.Content);
      bindNilIfEmpty(ins, 5, m.Filename);
      bindNilIfEmpty(ins, 6, m.Title);
      // A group whose user message is not copied stays without a group.
      auto it = m.GroupID ? copies.find(*m.GroupID) : copies.end();
      if (it != copies.end()) {
        ins.bind(7, it->second);
      } else {
        ins.bind(7);
      }
      ins.bind(8, m.CreatedAt);
      ins.bind(9, m.PartType);
      ins.exec();
      int64_t id = db.getLastInsertRowid();
      copies[m.ID] = id;
      idx.reset();
      idx.bind(1, id);
      idx.bind(2, m.Content);
      idx.exec();
      copyOfThrough = id;
    }
    SQLite::Statement save(db,
                           "INSERT INTO document_saves (room_id, filename, content, agent, "
                           "after_message) VALUES (?, ?, ?, '', ?)");
    for (const auto& [name, text] : docs) {
      save.reset();
      save.bind(1, to);
      save.bind(2, name);
      save.bind(3, text);
      save.bind(4, copyOfThrough);
      save.exec();
    }
    tx.commit();
    return {};
  }));
  return copyOfThrough;
}

Result<std::vector<Store::TokenRow>> Store::GetTokenRows(const std::string& roomID) {
  std::vector<TokenRow> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(
        db,
        "SELECT agent, prompt_tokens, completion_tokens, total_tokens, created_at, "
        "COALESCE(cached_tokens, 0) FROM token_usage WHERE room_id = ? ORDER BY id");
    q.bind(1, roomID);
    while (q.executeStep()) {
      TokenRow r;
      r.Agent = textOrEmpty(q.getColumn(0));
      r.Prompt = q.getColumn(1).getInt64();
      r.Completion = q.getColumn(2).getInt64();
      r.Total = q.getColumn(3).getInt64();
      r.CreatedAt = textOrEmpty(q.getColumn(4));
      r.Cached = q.getColumn(5).getInt64();
      out.push_back(std::move(r));
    }
    return {};
  }));
  return out;
}

}  // namespace orv::store
