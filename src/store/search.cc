// The search index: messages (indexed from the messages table itself) and
// the current text of every workspace document, with the document history
// the fork route rebuilds workspaces from.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "store/message_rows.h"
#include "store/search_query.h"
#include "store/search_snippet.h"
#include "store/sql.h"
#include "store/store.h"

namespace orv::store {

namespace {

constexpr int kDefaultSearchLimit = 50;
constexpr int kMaxSearchLimit = 200;

// New messages wait this long for others to share their index transaction,
// unless a batch fills first.
constexpr auto kIndexDelay = std::chrono::milliseconds(50);
constexpr size_t kIndexBatch = 256;

// The index tables. search_messages reads its text from messages (rowid =
// message id); search_documents keeps the current text of each document,
// its rowid being the id of the document's row in search_doc_keys.
constexpr char kSearchSchema[] = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS search_messages USING fts5(
  content, content='messages', content_rowid='id', tokenize='orv');
CREATE TABLE IF NOT EXISTS search_doc_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (room_id, filename)
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_documents USING fts5(filename, content, tokenize='orv');
CREATE TABLE IF NOT EXISTS document_saves (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  content TEXT NOT NULL,
  agent TEXT NOT NULL DEFAULT '',
  after_message INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0,
  observed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_ds_room ON document_saves(room_id, id);
)sql";

// The room's largest message id, 0 before its first message.
int64_t lastMessage(SQLite::Database& db, const std::string& roomID) {
  SQLite::Statement q(db, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE room_id = ?");
  q.bind(1, roomID);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// Puts `content` into the index as the text of the document.
void indexDocument(SQLite::Database& db, const std::string& roomID, const std::string& filename,
                   const std::string& content, const std::string& agent) {
  SQLite::Statement find(db, "SELECT id FROM search_doc_keys WHERE room_id = ? AND filename = ?");
  find.bind(1, roomID);
  find.bind(2, filename);
  int64_t key = 0;
  if (find.executeStep()) {
    key = find.getColumn(0).getInt64();
    SQLite::Statement del(db, "DELETE FROM search_documents WHERE rowid = ?");
    del.bind(1, key);
    del.exec();
    SQLite::Statement upd(db,
                          "UPDATE search_doc_keys SET agent = ?, updated_at = datetime('now') "
                          "WHERE id = ?");
    upd.bind(1, agent);
    upd.bind(2, key);
    upd.exec();
  } else {
    SQLite::Statement ins(
        db, "INSERT INTO search_doc_keys (room_id, filename, agent) VALUES (?, ?, ?)");
    ins.bind(1, roomID);
    ins.bind(2, filename);
    ins.bind(3, agent);
    ins.exec();
    key = db.getLastInsertRowid();
  }
  SQLite::Statement ins(db,
                        "INSERT INTO search_documents (rowid, filename, content) VALUES (?, ?, ?)");
  ins.bind(1, key);
  ins.bind(2, filename);
  ins.bindNoCopy(3, content);  // a document may be large: not copied
  ins.exec();
}

void unindexDocument(SQLite::Database& db, const std::string& roomID, const std::string& filename) {
  SQLite::Statement find(db, "SELECT id FROM search_doc_keys WHERE room_id = ? AND filename = ?");
  find.bind(1, roomID);
  find.bind(2, filename);
  if (!find.executeStep()) return;
  int64_t key = find.getColumn(0).getInt64();
  SQLite::Statement del(db, "DELETE FROM search_documents WHERE rowid = ?");
  del.bind(1, key);
  del.exec();
  SQLite::Statement delKey(db, "DELETE FROM search_doc_keys WHERE id = ?");
  delKey.bind(1, key);
  delKey.exec();
}

void insertSave(SQLite::Database& db, const std::string& roomID, const std::string& filename,
                const std::string& content, const std::string& agent, int64_t after, bool removed,
                bool observed = false) {
  SQLite::Statement ins(db,
                        "INSERT INTO document_saves (room_id, filename, content, agent, "
                        "after_message, removed, observed) VALUES (?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, roomID);
  ins.bind(2, filename);
  ins.bindNoCopy(3, content);
  ins.bind(4, agent);
  ins.bind(5, after);
  ins.bind(6, removed ? 1 : 0);
  ins.bind(7, observed ? 1 : 0);
  ins.exec();
}

}  // namespace

// Part of migrate: creates the index tables and indexes the messages that
// are not in it yet (rows written before the index existed, or by a program
// that does not keep it).
Status Store::migrateSearch(SQLite::Database& db) {
  db.exec(kSearchSchema);
  db.exec(
      "INSERT INTO search_messages (rowid, content) SELECT id, content FROM messages "
      "WHERE id NOT IN (SELECT id FROM search_messages_docsize)");
  return {};
}

void Store::queueForIndex(int64_t id) {
  MutexLock lock(indexMu_);
  unindexed_.push_back(id);
  if (unindexed_.size() >= kIndexBatch) indexFull_.NotifyAll();
  if (indexQueued_ || indexClosing_) return;  // Close writes what it finds
  if (indexLine_.Post([this] { indexBatch(); }) == WorkLine::Posted::kQueued) indexQueued_ = true;
}

void Store::indexBatch() {
  {
    MutexLock lock(indexMu_);
    // Either way the batch is written: the wait only gathers more of it.
    (void)indexFull_.WaitFor(lock, kIndexDelay, [this]() REQUIRES(indexMu_) {
      return indexClosing_ || unindexed_.size() >= kIndexBatch;
    });
  }
  indexWaiting();
}

void Store::indexWaiting() {
  std::vector<int64_t> ids;
  {
    MutexLock lock(indexMu_);
    ids.swap(unindexed_);
    indexQueued_ = false;
  }
  if (ids.empty()) return;
  // A message deleted meanwhile (its room was) has no row to index. One
  // that cannot be indexed stays unindexed until the next start.
  Status indexed = write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO search_messages (rowid, content) "
                        "SELECT id, content FROM messages WHERE id = ?");
    for (int64_t id : ids) {
      try {
        q.bind(1, id);
        q.exec();
      } catch (const std::exception&) {
      }
      q.reset();
    }
    tx.commit();
    return {};
  });
  if (!indexed)
    Logf("[search] %d new messages not indexed until the next start: %s",
         static_cast<int>(ids.size()), indexed.error().message().c_str());
}

Status Store::RecordDocumentSave(const std::string& roomID, const std::string& filename,
                                 const std::string& content, const std::string& agent,
                                 const std::string* replaced, const std::string& replacedAgent,
                                 const std::function<Status()>& alongside) {
  return write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    if (replaced) {
      SQLite::Statement last(db,
                             "SELECT COALESCE(MAX(version), 0) FROM file_versions "
                             "WHERE room_id = ? AND filename = ?");
      last.bind(1, roomID);
      last.bind(2, filename);
      int version = last.executeStep() ? last.getColumn(0).getInt() : 0;
      SQLite::Statement ins(
          db,
          "INSERT INTO file_versions (room_id, filename, content, agent, version) "
          "VALUES (?, ?, ?, ?, ?)");
      ins.bind(1, roomID);
      ins.bind(2, filename);
      ins.bind(3, *replaced);
      ins.bind(4, replacedAgent);
      ins.bind(5, version + 1);
      ins.exec();
    }
    // The version above is kept even when the record or the index fails.
    try {
      insertSave(db, roomID, filename, content, agent, lastMessage(db, roomID), false);
      indexDocument(db, roomID, filename, content, agent);
    } catch (const std::exception&) {
    }
    if (alongside) ORV_TRY(alongside());  // a failure rolls the transaction back
    tx.commit();
    return {};
  });
}

Status Store::RecordDocumentRemoval(const std::string& roomID, const std::string& filename) {
  return write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    insertSave(db, roomID, filename, "", "", lastMessage(db, roomID), true);
    unindexDocument(db, roomID, filename);
    tx.commit();
    return {};
  });
}

Result<std::vector<std::string>> Store::IndexedDocumentNames(const std::string& roomID) {
  std::vector<std::string> names;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, "SELECT filename FROM search_doc_keys WHERE room_id = ?");
    q.bind(1, roomID);
    while (q.executeStep()) names.push_back(textOrEmpty(q.getColumn(0)));
    return {};
  }));
  return names;
}

Result<bool> Store::IndexFoundDocument(const std::string& roomID, const std::string& filename,
                                       const std::string& text) {
  bool same = false;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "SELECT d.content FROM search_doc_keys k "
                        "JOIN search_documents d ON d.rowid = k.id "
                        "WHERE k.room_id = ? AND k.filename = ?");
    q.bind(1, roomID);
    q.bind(2, filename);
    same = q.executeStep() && textOrEmpty(q.getColumn(0)) == text;
    return {};
  }));
  if (same) return false;
  ORV_TRY(write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    insertSave(db, roomID, filename, text, "", lastMessage(db, roomID), false, true);
    indexDocument(db, roomID, filename, text, "");
    tx.commit();
    return {};
  }));
  return true;
}

Status Store::IndexMissingDocument(const std::string& roomID, const std::string& filename) {
  return write([&](SQLite::Database& db) -> Status {
    SQLite::Transaction tx(db);
    insertSave(db, roomID, filename, "", "", lastMessage(db, roomID), true, true);
    unindexDocument(db, roomID, filename);
    tx.commit();
    return {};
  });
}

Result<std::vector<DocumentSave>> Store::GetDocumentSaves(const std::string& roomID) {
  std::vector<DocumentSave> out;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db,
                        "SELECT id, room_id, filename, content, agent, after_message, removed, "
                        "created_at, observed FROM document_saves WHERE room_id = ? ORDER BY id");
    q.bind(1, roomID);
    while (q.executeStep()) {
      DocumentSave d;
      d.ID = q.getColumn(0).getInt64();
      d.RoomID = textOrEmpty(q.getColumn(1));
      d.Filename = textOrEmpty(q.getColumn(2));
      d.Content = textOrEmpty(q.getColumn(3));
      d.Agent = textOrEmpty(q.getColumn(4));
      d.AfterMessage = q.getColumn(5).getInt64();
      d.Removed = q.getColumn(6).getInt() != 0;
      d.CreatedAt = textOrEmpty(q.getColumn(7));
      d.Observed = q.getColumn(8).getInt() != 0;
      out.push_back(std::move(d));
    }
    return {};
  }));
  return out;
}

namespace {

// Interrupts the statements of a connection once the search's limits say
// so (SQLite asks every kProgressSteps virtual machine steps), for as long
// as it lives.
class SearchWatch {
 public:
  static constexpr int kProgressSteps = 1000;
  SearchWatch(sqlite3* db, const SearchLimits& limits) : db_(db), limits_(limits) {
    sqlite3_progress_handler(db_, kProgressSteps, &SearchWatch::check, this);
  }
  ~SearchWatch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  SearchWatch(const SearchWatch&) = delete;
  SearchWatch& operator=(const SearchWatch&) = delete;
  bool cut() const { return cut_; }

 private:
  static int check(void* self) {
    auto* w = static_cast<SearchWatch*>(self);
    if (!w->cut_ && (std::chrono::steady_clock::now() >= w->limits_.deadline ||
                     (w->limits_.stop && w->limits_.stop())))
      w->cut_ = true;
    return w->cut_ ? 1 : 0;
  }

  sqlite3* db_;
  const SearchLimits& limits_;
  bool cut_ = false;
};

// The hits of a search, messages then documents, into `hits`. Throws
// SQLite::Exception (an interrupted statement too).
void searchRows(SQLite::Database& db, const std::string& match, const std::string& roomID,
                int limit, std::vector<SearchHit>& hits);

}  // namespace

Result<std::vector<SearchHit>> Store::Search(const std::string& query, const std::string& roomID,
                                             int limit, const SearchLimits& limits, bool* cut) {
  auto match = BuildMatchQuery(query);
  if (!match) return std::unexpected(std::move(match).error());
  indexWaiting();  // every message inserted before the search is found
  if (limit <= 0) limit = kDefaultSearchLimit;
  limit = std::min(limit, kMaxSearchLimit);
  std::vector<SearchHit> hits;
  bool wasCut = false;
  ORV_TRY(read([&](SQLite::Database& db) -> Status {
    SearchWatch watch(db.getHandle(), limits);
    try {
      searchRows(db, *match, roomID, limit, hits);
    } catch (const std::exception&) {
      if (!watch.cut()) throw;
      wasCut = true;  // an interrupted statement: the hits found so far
    }
    return {};
  }));
  if (cut) *cut = wasCut;
  // Best first; ties in a fixed order (messages by id, then documents by room and name).
  std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return std::tie(a.Score, a.Kind, a.MessageID, a.RoomID, a.Filename) <
           std::tie(b.Score, b.Kind, b.MessageID, b.RoomID, b.Filename);
  });
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(limit);
  return hits;
}

namespace {

void searchRows(SQLite::Database& db, const std::string& match, const std::string& roomID,
                int limit, std::vector<SearchHit>& hits) {
  {
    // First the best rows by rank alone; the snippet, the columns and the
    // position are read for those only (computing them for every match
    // would cost as much as the matches).
    std::vector<std::pair<int64_t, double>> best;
    {
      SQLite::Statement top(
          db,
          roomID.empty()
              ? "SELECT rowid, rank FROM search_messages WHERE search_messages MATCH ? "
                "ORDER BY rank LIMIT ?"
              : "SELECT f.rowid, f.rank FROM search_messages f JOIN messages m ON m.id = f.rowid "
                "WHERE search_messages MATCH ? AND m.room_id = ? ORDER BY f.rank LIMIT ?");
      int i = 1;
      top.bind(i++, match);
      if (!roomID.empty()) top.bind(i++, roomID);
      top.bind(i++, limit);
      while (top.executeStep())
        best.emplace_back(top.getColumn(0).getInt64(), top.getColumn(1).getDouble());
    }
    SQLite::Statement q(
        db,
        "SELECT m.id, m.room_id, m.agent, m.role, m.group_id, m.filename, m.created_at, "
        "highlight(search_messages, 0, char(2), char(3)), " +
            ListingPosition("m") +
            " FROM search_messages JOIN messages m ON m.id = search_messages.rowid "
            "WHERE search_messages MATCH ? AND search_messages.rowid = ?");
    for (const auto& [rowid, score] : best) {
      q.reset();
      q.bind(1, match);
      q.bind(2, rowid);
      if (!q.executeStep()) continue;  // a row gone from messages
      SearchHit h;
      h.Kind = "message";
      h.MessageID = q.getColumn(0).getInt64();
      h.RoomID = textOrEmpty(q.getColumn(1));
      h.Agent = textOrEmpty(q.getColumn(2));
      h.Role = textOrEmpty(q.getColumn(3));
      if (!q.getColumn(4).isNull()) h.GroupID = q.getColumn(4).getInt64();
      h.Filename = textOrEmpty(q.getColumn(5));
      h.Time = textOrEmpty(q.getColumn(6));
      h.Snippet = CutSnippet(textOrEmpty(q.getColumn(7)));
      h.Score = score;
      h.Position = q.getColumn(8).getInt64();
      hits.push_back(std::move(h));
    }
    std::string docFilter = roomID.empty() ? "" : " AND k.room_id = ?";
    SQLite::Statement d(
        db,
        "SELECT k.room_id, k.filename, k.agent, k.updated_at, "
        "highlight(search_documents, 1, char(2), char(3)), bm25(search_documents) AS score "
        "FROM search_documents JOIN search_doc_keys k ON k.id = search_documents.rowid "
        "WHERE search_documents MATCH ?" +
            docFilter + " ORDER BY score LIMIT ?");
    int i = 1;
    d.bind(i++, match);
    if (!roomID.empty()) d.bind(i++, roomID);
    d.bind(i++, limit);
    while (d.executeStep()) {
      SearchHit h;
      h.Kind = "document";
      h.RoomID = textOrEmpty(d.getColumn(0));
      h.Filename = textOrEmpty(d.getColumn(1));
      h.Agent = textOrEmpty(d.getColumn(2));
      h.Time = textOrEmpty(d.getColumn(3));
      h.Snippet = CutSnippet(textOrEmpty(d.getColumn(4)));
      h.Score = d.getColumn(5).getDouble();
      hits.push_back(std::move(h));
    }
  }
}

}  // namespace

}  // namespace orv::store
