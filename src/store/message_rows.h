// The one reader of message rows: its column list, the row as a Message,
// and the SQL form of the rule that decides which rows a listing shows.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <string_view>

#include "store/store.h"

namespace orv::store {

// The columns ReadMessage reads, in its order; `alias` ("m") prefixes each.
std::string MessageColumns(std::string_view alias = {});

// The message of the current row of a statement that selected
// MessageColumns() first.
Message ReadMessage(const SQLite::Statement& q);

// An SQL condition (for " AND …") on the part type column `column` that
// holds for the rows a listing with `with` shows: ListedByDefault's rule,
// the part types of `with` let through.
std::string ListedCondition(std::string_view column, ExtraParts with = {});

// An SQL expression: the position of the row `alias` among the rows of its
// room that the default listing shows (ordered by time, then id), i.e. the
// `offset` at which that listing starts with it.
std::string ListingPosition(std::string_view alias);

}  // namespace orv::store
