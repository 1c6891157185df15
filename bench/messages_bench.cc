// GET /api/rooms/:id/messages: one 200-row page (the default request) read
// from the store and encoded, through the handler itself.
//
// BM_MessagesPage/<n>: a database whose messages table holds n rows, all of
// one room. The (room_id, created_at) index, which also orders by row id,
// lets the page stop after 200 index entries, so the time per request should
// not depend on n. Each database is built once per run in TMPDIR.
//
// Reported: the usual mean per iteration, and `median_us`, the median time
// of a single request over all iterations. BM_MessagesStoreRead times the
// store's part alone.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/workspace.h"
#include "base/fs.h"
#include "store/store.h"

namespace orv {
namespace {

constexpr char kRoom[] = "bench-room";

// A server over a store file whose messages table holds `rows` messages of
// kRoom, oldest first.
struct MessagesFixture {
  TempDir dir;
  std::shared_ptr<store::Store> st;
  std::unique_ptr<api::Server> server;
  double buildSeconds = 0;

  MessagesFixture(TempDir d, int64_t rows) : dir(std::move(d)) {
    auto start = std::chrono::steady_clock::now();
    std::string db = (dir.path() / "data.db").string();
    // The store creates the schema and its indexes; the rows go in directly,
    // in one transaction.
    store::Store::New(db).value()->Close().value();
    Fill(db, rows);
    st = store::Store::New(db).value();
    server = api::Server::New(dir.path() / "agents", dir.path() / "skills", dir.path() / "rooms",
                              dir.path() / "users", st, dir.path() / "teams");
    buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  static void Fill(const std::string& path, int64_t rows) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db,
                          "INSERT INTO messages (room_id, agent, role, content, filename, title, "
                          "group_id, created_at, part_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const std::time_t base = 1714550400;  // 2024-05-01 08:00:00 UTC
    int64_t group = 0;
    for (int64_t i = 0; i < rows; ++i) {
      std::time_t t = base + i;
      std::tm tm{};
      gmtime_r(&t, &tm);
      char when[32];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      bool user = i % 10 == 0;
      bool document = i % 10 == 7;
      if (user) group = i + 1;
      char content[160];
      std::snprintf(content, sizeof content,
                    "第 %lld 条消息：we reviewed the plan <draft> & agreed on the next steps "
                    "for chapter %lld.",
                    static_cast<long long>(i), static_cast<long long>(i % 40));
      ins.bind(1, kRoom);
      ins.bind(2, user ? "小明" : "writer");
      ins.bind(3, user ? "user" : "member");
      ins.bind(4, content);
      if (document) {
        ins.bind(5, "chapter.md");
        ins.bind(6, "章节草稿");
      } else {
        ins.bind(5);
        ins.bind(6);
      }
      ins.bind(7, static_cast<int64_t>(group));
      ins.bind(8, when);
      ins.bind(9, document ? "document" : "text");
      ins.exec();
      ins.reset();
    }
    tx.commit();
  }
};

MessagesFixture& FixtureFor(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<MessagesFixture>> fixtures;
  auto& f = fixtures[rows];
  if (!f) f = std::make_unique<MessagesFixture>(TempDir::Create("orvanta-bench-").value(), rows);
  return *f;
}

void BM_MessagesPage(benchmark::State& state) {
  MessagesFixture& f = FixtureFor(state.range(0));
  http::Request req;
  req.method = "GET";
  req.target = req.path = std::string("/api/rooms/") + kRoom + "/messages";
  req.params["id"] = kRoom;

  std::vector<double> micros;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    http::Response resp = api::getMessages(*f.server, req);
    auto end = std::chrono::steady_clock::now();
    if (resp.status != 200) {
      state.SkipWithError("messages request failed");
      break;
    }
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp.body.data());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["build_s"] = f.buildSeconds;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessagesPage)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The store's share of the request: the same page without the encoding.
void BM_MessagesStoreRead(benchmark::State& state) {
  MessagesFixture& f = FixtureFor(state.range(0));
  for (auto _ : state) {
    auto page = f.st->GetMessages(kRoom, 200, 0);
    if (!page || page->size() != 200) {
      state.SkipWithError("store read failed");
      break;
    }
    benchmark::DoNotOptimize(page->data());
  }
}
BENCHMARK(BM_MessagesStoreRead)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orv
