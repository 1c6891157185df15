#include "store/message_rows.h"

#include "store/sql.h"

namespace orv::store {

namespace {
constexpr std::string_view kColumns[] = {"id",         "room_id",  "agent", "role",
                                         "content",    "filename", "title", "group_id",
                                         "created_at", "part_type"};
}  // namespace

std::string MessageColumns(std::string_view alias) {
  std::string out;
  for (std::string_view c : kColumns) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out.append(alias).append(".");
    out += c;
  }
  return out;
}

Message ReadMessage(const SQLite::Statement& q) {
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
  return m;
}

std::string ListedCondition(std::string_view column, ExtraParts with) {
  // The part types are the store's own constants (no quote in them).
  std::string out = "1";
  for (std::string_view part : kUnlistedParts) {
    if (with.Shows(part)) continue;
    out.append(" AND ").append(column).append(" IS NOT '").append(part).append("'");
  }
  return "(" + out + ")";
}

std::string ListingPosition(std::string_view alias) {
  // Two counts, so that each is a range of the (room_id, created_at) index.
  const std::string a(alias);
  const std::string listed = " AND " + ListedCondition("p.part_type");
  return "((SELECT COUNT(*) FROM messages p WHERE p.room_id = " + a +
         ".room_id AND p.created_at < " + a + ".created_at" + listed +
         ") + (SELECT COUNT(*) FROM messages p WHERE p.room_id = " + a +
         ".room_id AND p.created_at = " + a + ".created_at AND p.id < " + a + ".id" + listed + "))";
}

}  // namespace orv::store
