// Small column and parameter helpers shared by the store's files.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace orv::store {

// The column's text, empty for NULL.
inline std::string textOrEmpty(const SQLite::Column& c) {
  return c.isNull() ? std::string() : c.getString();
}

// Binds `value`, or NULL when it is empty.
inline void bindNilIfEmpty(SQLite::Statement& q, int index, const std::string& value) {
  if (value.empty()) {
    q.bind(index);
  } else {
    q.bind(index, value);
  }
}

}  // namespace orv::store
