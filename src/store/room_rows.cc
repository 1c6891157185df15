// Removal of everything the database holds for one room, its search
// entries, document history and request spans included.
#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

// Deletes a room's rows table by table in one transaction, so a failing statement leaves all of
// them in place. The search entries go first: the index's 'delete' command needs the old message
// text, and the document rowids come from search_doc_keys.
Status Store::DeleteRoomRows(const std::string& roomID) {
  return write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    // The docsize test skips messages still waiting to be indexed, since removing an entry the
    // index never had can corrupt it.
    for (const char* sql :
         {"INSERT INTO search_messages (search_messages, rowid, content) "
          "SELECT 'delete', id, content FROM messages WHERE room_id = ? "
          "AND id IN (SELECT id FROM search_messages_docsize)",
          "DELETE FROM search_documents WHERE rowid IN "
          "(SELECT id FROM search_doc_keys WHERE room_id = ?)",
          "DELETE FROM search_doc_keys WHERE room_id = ?",
          "DELETE FROM document_saves WHERE room_id = ?", "DELETE FROM spans WHERE room_id = ?",
          "DELETE FROM messages WHERE room_id = ?", "DELETE FROM file_versions WHERE room_id = ?",
          "DELETE FROM token_usage WHERE room_id = ?", "DELETE FROM schedules WHERE room_id = ?"}) {
      SQLite::Statement q(db, sql);
      q.bind(1, roomID);
      q.exec();
    }
    tx.commit();
    return {};
  });
}

}  // namespace orv::store
