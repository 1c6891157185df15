// The hot path: one streamed token becomes one event, encoded once and queued
// to every WebSocket connection of the room.
//
// BM_BroadcastQueue: encode + fan-out into connections that only record the
//   message (the registry's cost without sockets).
// BM_BroadcastDelivered: the same through real WebSocket sessions on
//   loopback; the clock stops when every client has read every event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/clients.h"
#include "api/http/client_for_tests.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "room/types.h"

namespace orv {
namespace {

room::Event TokenEvent() {
  room::Event e;
  e.Type = "agent_message";
  e.RoomID = "bench-room";
  e.Agent = "master";
  e.Role = "master";
  e.Content = "市场";
  e.Streaming = true;
  return e;
}

class CountingConnection : public http::WebSocketConnection {
 public:
  void Send(http::OutMessage message) override {
    last_ = std::move(message.text);
    ++count_;
  }
  void Close() override {}
  size_t count_ = 0;
  std::shared_ptr<const std::string> last_;
};

void BM_BroadcastQueue(benchmark::State& state) {
  api::ClientRegistry registry;
  std::vector<std::shared_ptr<CountingConnection>> conns;
  for (int i = 0; i < state.range(0); ++i) {
    conns.push_back(std::make_shared<CountingConnection>());
    registry.Add("bench-room", conns.back());
  }
  room::Event ev = TokenEvent();
  for (auto _ : state) {
    registry.Broadcast("bench-room", ev);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastQueue)->Arg(1)->Arg(10)->Arg(100);

void BM_BroadcastDelivered(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  api::ClientRegistry registry;
  http::Router router;
  http::ServerOptions opts;
  opts.websocket_pattern = "/ws/:roomID";
  opts.websocket_queue_bytes = size_t{1} << 30;
  opts.websocket.on_open = [&](const auto& c, const http::Request& r) {
    registry.Add(r.Param("roomID"), c);
  };
  opts.websocket.on_close = [&](const auto& c) { registry.Remove(c); };
  http::Server server(router, opts);
  int port = server.Listen("127.0.0.1:0").value();
  std::thread serving([&] { (void)server.Serve(); });

  std::vector<std::unique_ptr<http::WsTestClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<http::WsTestClient>());
    if (!clients.back()->Connect("127.0.0.1", port, "/ws/bench-room")) {
      state.SkipWithError("connect failed");
      server.Stop();
      serving.join();
      return;
    }
  }
  while (registry.Count("bench-room") < static_cast<size_t>(n)) std::this_thread::yield();

  std::atomic<int64_t> received{0};
  std::vector<std::thread> readers;
  for (auto& c : clients) {
    readers.emplace_back([&, cl = c.get()] {
      for (;;) {
        auto m = cl->Read();
        if (!m) return;
        if (*m == "stop") return;
        // Fragments queued behind a busy socket arrive joined: count them.
        int64_t k = 0;
        for (size_t at = m->find("市场"); at != std::string::npos; at = m->find("市场", at + 1))
          ++k;
        received.fetch_add(k, std::memory_order_relaxed);
      }
    });
  }

  room::Event ev = TokenEvent();
  int64_t sent = 0;
  for (auto _ : state) {
    registry.Broadcast("bench-room", ev);
    ++sent;
    // Keep the queues bounded: let the readers catch up now and then.
    if (sent % 256 == 0) {
      while (received.load(std::memory_order_relaxed) < (sent - 256) * n) std::this_thread::yield();
    }
  }
  while (received.load() < sent * n) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(sent * n), benchmark::Counter::kIsRate);

  registry.Broadcast("bench-room", std::make_shared<const std::string>("stop"));
  for (auto& t : readers) t.join();
  for (auto& c : clients) c->Close();
  server.Stop();
  serving.join();
}
BENCHMARK(BM_BroadcastDelivered)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace orv
