// Opening the database, its connections and the schema.
#include "store/store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/log.h"
#include "store/search_tokenizer.h"

namespace orv::store {

namespace {

// Reader connections kept open between reads; more may be open for a moment
// when many reads run at once.
constexpr size_t kMaxIdleReaders = 4;

constexpr char kClosed[] = "sql: database is closed";

// How long a statement waits for a lock another process holds on the
// database before it fails with kBusy "database busy".
constexpr int kBusyTimeoutMs = 2000;

// Tables and indexes, in this order, each only when it does not exist yet.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  agent TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  filename TEXT,
  title TEXT,
  group_id INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_msg_room ON messages(room_id, created_at);
CREATE INDEX IF NOT EXISTS idx_msg_group ON messages(group_id);

CREATE TABLE IF NOT EXISTS token_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  agent TEXT NOT NULL,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tu_room ON token_usage(room_id);

CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  cron TEXT NOT NULL,
  message TEXT NOT NULL,
  user_name TEXT NOT NULL DEFAULT 'scheduler',
  enabled INTEGER NOT NULL DEFAULT 1,
  once INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  last_run_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sch_room ON schedules(room_id);

CREATE TABLE IF NOT EXISTS file_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  content TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_fv_room_file ON file_versions(room_id, filename);
)sql";

// Opens one connection with the settings every connection gets. Throws
// SQLite::Exception.
std::unique_ptr<SQLite::Database> openConn(const std::string& path, int flags) {
  auto db = std::make_unique<SQLite::Database>(path, flags);
  if (auto st = RegisterSearchTokenizer(db->getHandle()); !st)
    throw std::runtime_error(st.error().message());
  db->exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
  db->exec("PRAGMA journal_mode = WAL");
  return db;
}

// Runs `op`, turning library exceptions into errors with their message.
Status guarded(const std::function<Status(SQLite::Database&)>& op, SQLite::Database& db) {
  try {
    return op(db);
  } catch (const SQLite::Exception& e) {
    int code = e.getErrorCode() & 0xff;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
      return Fail("database busy", ErrorCode::kBusy);
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Store::Store(std::string path) : path_(std::move(path)) {}

Store::~Store() {
  if (auto st = Close(); !st) Logf("close store: %s", st.error().message().c_str());
}

Result<std::shared_ptr<Store>> Store::New(const std::string& dbPath) {
  std::shared_ptr<Store> s(new Store(dbPath));
  try {
    s->writer_ = openConn(dbPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (auto st = s->migrate(); !st) {
    (void)s->Close();  // the migration's failure is the one to report
    return Fail(std::move(st).error());
  }
  return s;
}

Status Store::Close() {
  // The messages that wait for the index are written before the writer
  // goes; a job already queued writes its batch at once.
  {
    MutexLock lock(indexMu_);
    indexClosing_ = true;
    indexFull_.NotifyAll();
  }
  indexLine_.Close();
  indexWaiting();
  {
    MutexLock lock(mu_);
    writer_.reset();
  }
  MutexLock lock(poolMu_);
  closed_ = true;
  idle_.clear();
  return {};
}

Status Store::migrate() {
  return write([this](SQLite::Database& db) -> Status {
    db.exec(kSchema);
    bool hasPartType = false;
    SQLite::Statement q(db, "PRAGMA table_info(messages)");
    while (q.executeStep()) {
      // Columns: cid, name, type, notnull, dflt_value, pk.
      if (q.getColumn(1).getString() == "part_type") hasPartType = true;
    }
    if (!hasPartType) {
      db.exec("ALTER TABLE messages ADD COLUMN part_type TEXT NOT NULL DEFAULT 'text'");
    }
    // The usage details some services report (reasoning, cached prompt).
    bool hasReasoning = false, hasCached = false;
    SQLite::Statement u(db, "PRAGMA table_info(token_usage)");
    while (u.executeStep()) {
      if (u.getColumn(1).getString() == "reasoning_tokens") hasReasoning = true;
      if (u.getColumn(1).getString() == "cached_tokens") hasCached = true;
    }
    if (!hasReasoning)
      db.exec("ALTER TABLE token_usage ADD COLUMN reasoning_tokens INTEGER NOT NULL DEFAULT 0");
    if (!hasCached)
      db.exec("ALTER TABLE token_usage ADD COLUMN cached_tokens INTEGER NOT NULL DEFAULT 0");
    ORV_TRY(migrateSearch(db));
    return migrateSpans(db);
  });
}

Status Store::write(const Op& op) {
  MutexLock lock(mu_);
  if (!writer_) return Fail(kClosed);
  return guarded(op, *writer_);
}

Status Store::read(const Op& op) {
  std::unique_ptr<SQLite::Database> conn;
  {
    MutexLock lock(poolMu_);
    if (closed_) return Fail(kClosed);
    if (!idle_.empty()) {
      // The connection leaves the pool while in use, so no two reads share one.
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    try {
      // Opened without poolMu_, so a slow open or a wait for a lock does not hold up other reads.
      // A database file that has gone missing is an error here, not a new empty database.
      conn = openConn(path_, SQLite::OPEN_READWRITE);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  Status st = guarded(op, *conn);
  {
    MutexLock lock(poolMu_);
    // closed_ is tested again because Close() may have run during op. If six reads start on an
    // empty pool, six connections open; the first four to finish are kept and the other two are
    // closed.
    if (!closed_ && idle_.size() < kMaxIdleReaders) {
      idle_.push_back(std::move(conn));
      return st;
    }
  }
  conn.reset();  // closed outside the pool lock
  return st;
}

}  // namespace orv::store
