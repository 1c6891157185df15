// One MCP tool call through the client: the round trip of a tools/call over
// the stdio pipes of a running server (the scripted test server's "echo"),
// alone and with 8 callers sharing the server.
//
// BM_McpEcho: one call at a time.
// BM_McpEchoParallel/threads:8: eight threads calling at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "mcp/client.h"

namespace orv {
namespace {

mcp::Client& sharedClient() {
  static auto* client = [] {
    mcp::ServerConfig cfg;
    cfg.name = "bench";
    cfg.command = "/usr/bin/python3";
    cfg.args = {std::string(ORVANTA_SOURCE_DIR) + "/tests/e2e/mcp_server.py"};
    auto* c = new mcp::Client(cfg);
    (void)c->Tools(Context(), std::chrono::seconds(10));
    return c;
  }();
  return *client;
}

void BM_McpEcho(benchmark::State& state) {
  mcp::Client& c = sharedClient();
  const Json args = {{"text", "hello"}};
  for (auto _ : state) {
    auto r = c.Call(Context(), "echo", args, std::chrono::seconds(10));
    if (r.kind != mcp::CallOutcome::Kind::kOk) state.SkipWithError(r.text.c_str());
  }
}
BENCHMARK(BM_McpEcho)->Unit(benchmark::kMicrosecond);

void BM_McpEchoParallel(benchmark::State& state) {
  mcp::Client& c = sharedClient();
  const Json args = {{"text", "hello"}};
  for (auto _ : state) {
    auto r = c.Call(Context(), "echo", args, std::chrono::seconds(10));
    if (r.kind != mcp::CallOutcome::Kind::kOk) state.SkipWithError(r.text.c_str());
  }
}
BENCHMARK(BM_McpEchoParallel)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orv
