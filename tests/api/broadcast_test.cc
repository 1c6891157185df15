#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "api/clients.h"
#include "api/http/client_for_tests.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "base/json.h"
#include "room/types.h"

namespace orv::api {
namespace {

// A server whose WebSocket connections register in a ClientRegistry.
class BroadcastFixture : public ::testing::Test {
 protected:
  virtual http::ServerOptions Options() { return {}; }
  void SetUp() override {
    http::ServerOptions opts = Options();
    opts.websocket_pattern = "/ws/:roomID";
    opts.websocket.on_open = [this](const auto& c, const http::Request& r) {
      registry.Add(r.Param("roomID"), c);
    };
    opts.websocket.on_close = [this](const auto& c) { registry.Remove(c); };
    server = std::make_unique<http::Server>(router, opts);
    port = server->Listen("127.0.0.1:0").value();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  void TearDown() override {
    server->Stop();
    serving.join();
  }
  std::unique_ptr<http::WsTestClient> Connect(const std::string& room) {
    auto c = std::make_unique<http::WsTestClient>();
    EXPECT_TRUE(c->Connect("127.0.0.1", port, "/ws/" + room).has_value());
    return c;
  }
  void WaitCount(const std::string& room, size_t n) {
    for (int i = 0; i < 2000 && registry.Count(room) != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(registry.Count(room), n);
  }

  ClientRegistry registry;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  int port = 0;
};

// Many threads broadcast while other clients connect and leave: every client
// that stays sees every thread's messages once each, in that thread's order.
TEST_F(BroadcastFixture, ManyWritersWhileClientsComeAndGoConcurrent) {
  constexpr int kWriters = 6, kPerWriter = 300, kStayers = 3;
  std::vector<std::unique_ptr<http::WsTestClient>> stayers;
  for (int i = 0; i < kStayers; ++i) stayers.push_back(Connect("room"));
  WaitCount("room", kStayers);

  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      auto c = Connect("room");
      (void)c->Read(std::chrono::milliseconds(2));
      c->Close();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        registry.Broadcast("room",
                           std::make_shared<const std::string>(DumpJson(Json{{"w", w}, {"i", i}})));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  churn.join();

  for (auto& c : stayers) {
    std::map<int, int> next;  // writer → next expected index
    for (int n = 0; n < kWriters * kPerWriter; ++n) {
      auto m = c->Read(std::chrono::seconds(10));
      ASSERT_TRUE(m.has_value()) << "message " << n;
      auto j = ParseJson(*m).value();
      int w = j["w"], i = j["i"];
      ASSERT_EQ(i, next[w]) << "writer " << w;
      next[w] = i + 1;
    }
    EXPECT_FALSE(c->Read(std::chrono::milliseconds(50)).has_value());
  }
}

TEST_F(BroadcastFixture, OnlyTheRoomsClientsReceive) {
  auto a = Connect("a"), b = Connect("b");
  WaitCount("a", 1);
  WaitCount("b", 1);
  registry.Broadcast("a", std::make_shared<const std::string>("hello"));
  EXPECT_EQ(a->Read(std::chrono::seconds(5)).value_or(""), "hello");
  EXPECT_FALSE(b->Read(std::chrono::milliseconds(100)).has_value());
  a->Close();
  WaitCount("a", 0);
  registry.Broadcast("a", std::make_shared<const std::string>("nobody"));  // no set member left
}

// Closing a room (it was deleted) disconnects its clients and forgets them;
// other rooms keep theirs, and later broadcasts to the room reach nobody.
TEST_F(BroadcastFixture, CloseRoomDisconnectsOnlyThatRoom) {
  auto a1 = Connect("a"), a2 = Connect("a"), b = Connect("b");
  WaitCount("a", 2);
  WaitCount("b", 1);
  EXPECT_EQ(registry.CloseRoom("a"), 2u);
  EXPECT_EQ(registry.Count("a"), 0u);
  for (auto* c : {a1.get(), a2.get()}) {
    auto m = c->Read(std::chrono::seconds(5));
    EXPECT_FALSE(m.has_value()) << "connection still open: " << m.value_or("");
    EXPECT_NE(m.error().code(), ErrorCode::kNotFound) << "timed out instead of closing";
  }
  registry.Broadcast("a", std::make_shared<const std::string>("nobody"));
  registry.Broadcast("b", std::make_shared<const std::string>("still here"));
  EXPECT_EQ(b->Read(std::chrono::seconds(5)).value_or(""), "still here");
  EXPECT_EQ(registry.CloseRoom("none"), 0u);
}

room::Event Fragment(const std::string& agent, std::string text, bool streaming = true) {
  room::Event e;
  e.Type = "agent_message";
  e.RoomID = "room";
  e.Agent = agent;
  e.Role = "master";
  e.Content = std::move(text);
  e.Streaming = streaming;
  return e;
}

// An idle connection gets every fragment at once, alone and unchanged.
TEST_F(BroadcastFixture, IdleConnectionGetsEachFragmentAlone) {
  auto c = Connect("room");
  WaitCount("room", 1);
  for (const char* t : {"一", "二", "三"}) {
    registry.Broadcast("room", Fragment("boss", t));
    EXPECT_EQ(c->Read(std::chrono::seconds(5)).value_or(""),
              room::EncodeEvent(Fragment("boss", t)));
  }
}

// The default byte bound, a stall time short enough for a test.
class BoundedBroadcastFixture : public BroadcastFixture {
 protected:
  http::ServerOptions Options() override {
    http::ServerOptions o;
    o.websocket_stall_time = std::chrono::seconds(1);
    return o;
  }
};

// Reads until the closing event of every agent in `agents`; returns the text
// streamed per agent ("" on a read failure, with `failed` set).
std::map<std::string, std::string> ReadStreams(http::WsTestClient& c, size_t agents,
                                               std::chrono::milliseconds pause, bool& failed,
                                               size_t& messages) {
  std::map<std::string, std::string> text;
  size_t closed = 0;
  while (closed < agents) {
    auto m = c.Read(std::chrono::seconds(30));
    ++messages;
    if (!m) {
      failed = true;
      return text;
    }
    auto j = ParseJson(*m).value();
    if (j.value("type", "") != "agent_message") continue;
    if (j.value("streaming", false)) {
      text[j["agent"]] += j.value("content", "");
    } else {
      ++closed;
    }
    if (pause.count()) std::this_thread::sleep_for(pause);
  }
  return text;
}

// Two streams, one after the other, flood the room (some 20 MB/s). Readers that keep up get
// every fragment in order; a slow one (one message per 2 ms) gets the same
// text in far fewer, joined messages; one that never reads is closed once
// it has taken nothing for the stall time (or its backlog passes the bound),
// and nobody waits for it. Clients come and go meanwhile.
TEST_F(BoundedBroadcastFixture, SlowAndStuckReadersConcurrent) {
  constexpr int kFragments = 20000;
  const std::string pad(200, 'x');
  auto stuck = std::make_unique<http::WsTestClient>();
  stuck->SetReceiveBuffer(4096);
  ASSERT_TRUE(stuck->Connect("127.0.0.1", port, "/ws/room").has_value());
  // Reader 0 is slow: a pause after every message, and a small socket
  // buffer, so that what it has not taken waits in the server's queue.
  std::vector<std::unique_ptr<http::WsTestClient>> readers;
  readers.push_back(std::make_unique<http::WsTestClient>());
  readers[0]->SetReceiveBuffer(64 * 1024);
  ASSERT_TRUE(readers[0]->Connect("127.0.0.1", port, "/ws/room").has_value());
  for (int i = 0; i < 3; ++i) readers.push_back(Connect("room"));
  WaitCount("room", 5);

  std::map<std::string, std::string> want;
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < kFragments; ++i) want["a" + std::to_string(w)] += std::to_string(i) + pad;

  std::vector<std::map<std::string, std::string>> got(readers.size());
  std::vector<char> failed(readers.size(), 0);
  std::vector<size_t> messages(readers.size(), 0);
  std::vector<std::thread> threads;
  for (size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      bool f = false;
      got[r] =
          ReadStreams(*readers[r], 2, std::chrono::milliseconds(r == 0 ? 2 : 0), f, messages[r]);
      failed[r] = f;
    });
  }
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      auto c = Connect("room");
      (void)c->Read(std::chrono::milliseconds(1));
      c->Close();
    }
  });
  // One thread streams a0 and then a1; another emits other events meanwhile
  // (each one ends a run of joinable fragments).
  std::atomic<bool> streamed{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int w = 0; w < 2; ++w) {
      std::string agent = "a" + std::to_string(w);
      for (int i = 0; i < kFragments; ++i) {
        registry.Broadcast("room", Fragment(agent, std::to_string(i) + pad));
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      registry.Broadcast("room", Fragment(agent, "", false));
    }
    streamed = true;
  });
  writers.emplace_back([&] {
    room::Event status;
    status.Type = "room_status";
    status.RoomID = "room";
    status.Status = "working";
    while (!streamed.load()) {
      registry.Broadcast("room", status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto& t : writers) t.join();
  auto sent = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  done = true;
  churn.join();
  // The readers were not held up by the stuck one.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
  for (size_t r = 0; r < readers.size(); ++r) {
    EXPECT_FALSE(failed[r]) << "reader " << r << " after " << messages[r] << " messages, "
                            << got[r]["a0"].size() << "+" << got[r]["a1"].size() << " bytes";
    EXPECT_TRUE(got[r] == want) << "reader " << r << " got a different text";
  }
  EXPECT_LT(messages[0], static_cast<size_t>(kFragments));  // the slow one got joined text
  // The stuck client was cut off; the others stay registered.
  for (int i = 0; i < 5000 && registry.Count("room") != readers.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(registry.Count("room"), readers.size());
}

class StallFixture : public BroadcastFixture {
 protected:
  http::ServerOptions Options() override {
    http::ServerOptions o;
    o.websocket_queue_bytes = 256 * 1024 * 1024;
    o.websocket_stall_time = std::chrono::milliseconds(300);
    return o;
  }
};

// A peer that takes nothing is closed after the stall time even while its
// backlog is below the byte bound; a reading neighbour carries on.
TEST_F(StallFixture, PeerThatTakesNothingIsClosedAfterTheStallTimeConcurrent) {
  auto stuck = std::make_unique<http::WsTestClient>();
  stuck->SetReceiveBuffer(4096);
  ASSERT_TRUE(stuck->Connect("127.0.0.1", port, "/ws/room").has_value());
  WaitCount("room", 1);
  auto big = std::make_shared<const std::string>(std::string(8 * 1024 * 1024, 'z'));
  registry.Broadcast("room", big);
  WaitCount("room", 0);
  auto fine = Connect("room");
  WaitCount("room", 1);
  registry.Broadcast("room", Fragment("boss", "ok"));
  EXPECT_EQ(fine->Read(std::chrono::seconds(5)).value_or(""),
            room::EncodeEvent(Fragment("boss", "ok")));
}

}  // namespace
}  // namespace orv::api
