// An MCP server's event stream: the reader gives the same events, last
// event id and retry however the bytes are split into feeds, and every event
// goes through the JSON-RPC parser and the tool-result text. The first input
// byte chooses the split points.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mcp/event_stream.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace {

struct Read {
  std::vector<std::string> events;
  std::string lastId;
  std::optional<long> retry;
  bool failed = false;
};

Read readAll(std::string_view bytes, size_t step) {
  orv::mcp::EventStreamReader reader(4096);
  Read out;
  size_t pos = 0;
  while (pos < bytes.size() && !out.failed) {
    size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - pos);
    out.failed = !reader.Feed(bytes.substr(pos, n));
    pos += n;
    while (auto e = reader.Next()) out.events.push_back(std::move(*e));
  }
  out.lastId = reader.lastEventId();
  out.retry = reader.retryMs();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 17 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Read whole = readAll(bytes, 0);
  Read split = readAll(bytes, step);
  if (!whole.failed && !split.failed) {
    FUZZ_CHECK(whole.events == split.events);
    FUZZ_CHECK(whole.lastId == split.lastId);
    FUZZ_CHECK(whole.retry == split.retry);
  }
  for (const auto& e : whole.events) {
    auto m = orv::mcp::ParseMessage(e);
    if (!m) continue;
    (void)orv::mcp::ParseCallResult(m->result);
    (void)orv::mcp::ParseProgress(m->params);
    (void)orv::mcp::ParseToolsPage(m->result);
  }
  return 0;
}
