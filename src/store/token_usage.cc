// Tokens spent per room and agent.
#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

// Adds one row per call and merges nothing; the sums are made on reading. total is stored as
// given, not worked out from prompt and completion.
Status Store::InsertTokenUsage(const std::string& roomID, const std::string& agent, int64_t prompt,
                               int64_t completion, int64_t total, int64_t reasoning,
                               int64_t cached) {
  return write([&](SQLite::Database& db) -> Status {
    Execute(db,
            "INSERT INTO token_usage (room_id, agent, prompt_tokens, completion_tokens, "
            "total_tokens, reasoning_tokens, cached_tokens) VALUES (?, ?, ?, ?, ?, ?, ?)",
            roomID, agent, prompt, completion, total, reasoning, cached);
    return {};
  });
}

Result<TokenStats> Store::GetRoomTokenStats(const std::string& roomID) {
  TokenStats out;
  // The lambda fills out by reference. If the read fails, ORV_TRY returns the error and the partly
  // filled out is dropped.
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    // SUM over no rows is NULL, so without COALESCE a room with no usage would not read as zeros.
    // An aggregate without GROUP BY still yields one row.
    SQLite::Statement q(db,
                        "SELECT COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), "
                        "0), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(reasoning_tokens), 0), "
                        "COALESCE(SUM(cached_tokens), 0) FROM token_usage WHERE room_id = ?");
    // Parameters count from 1, result columns from 0.
    q.bind(1, roomID);
    if (q.executeStep()) {
      out.PromptTokens = q.getColumn(0).getInt64();
      out.CompletionTokens = q.getColumn(1).getInt64();
      out.TotalTokens = q.getColumn(2).getInt64();
      out.ReasoningTokens = q.getColumn(3).getInt64();
      out.CachedTokens = q.getColumn(4).getInt64();
    }
    return {};
  }));
  return out;
}

}  // namespace orv::store
