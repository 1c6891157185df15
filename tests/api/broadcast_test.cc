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

namespace orv::api {
namespace {

// A server whose WebSocket connections register in a ClientRegistry.
class BroadcastFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    http::ServerOptions opts;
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
        registry.Broadcast("room", std::make_shared<const std::string>(
                                       DumpJson(Json{{"w", w}, {"i", i}})));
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

}  // namespace
}  // namespace orv::api
