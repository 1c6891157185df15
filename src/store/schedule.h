// The schedule record: one scheduled message, the same in the database, in
// a room's schedules.json and in the REST answers.
#pragma once

#include <string>

#include "base/json.h"

namespace orv::store {

// One scheduled message. `Cron` is a cron expression or, for a once-only
// schedule, a local time "YYYY-MM-DD HH:MM"; CreatedAt and LastRunAt are
// RFC 3339 texts written by the program (LastRunAt empty until the first run).
struct Schedule {
  std::string ID;
  std::string RoomID;
  std::string Cron;
  std::string Message;
  std::string UserName;
  bool Enabled = false;
  bool Once = false;
  std::string CreatedAt;
  std::string LastRunAt;
};

// {"id", "room_id", "cron", "message", "user_name", "enabled", "once",
//  "created_at", "last_run_at"} in that order.
OrderedJson ToJson(const Schedule& s);

}  // namespace orv::store
