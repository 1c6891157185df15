// Small column and parameter helpers shared by the store's files.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/VariadicBind.h>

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

// Runs one statement that returns no rows, its parameters bound in order
// (texts and integers).
template <class... Args>
void Execute(SQLite::Database& db, const char* sql, const Args&... args) {
  SQLite::Statement q(db, sql);
  SQLite::bind(q, args...);
  q.exec();
}

}  // namespace orv::store
