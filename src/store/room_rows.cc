// Removal of everything the database holds for one room.
#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

Status Store::DeleteRoomRows(const std::string& roomID) {
  return write([&](SQLite::Database& db) -> Status {
    // The destructor rolls back unless commit() has run, so an exception from one DELETE undoes
    // the earlier ones before guarded() turns it into an error.
    SQLite::Transaction tx(db);
    // Each statement takes the room id as its single parameter, which lets one bind serve them
    // all.
    for (const char* sql : {"DELETE FROM messages WHERE room_id = ?",
                            "DELETE FROM file_versions WHERE room_id = ?",
                            "DELETE FROM token_usage WHERE room_id = ?",
                            "DELETE FROM schedules WHERE room_id = ?"}) {
      SQLite::Statement q(db, sql);
      q.bind(1, roomID);
      q.exec();
    }
    tx.commit();
    return {};
  });
}

}  // namespace orv::store
