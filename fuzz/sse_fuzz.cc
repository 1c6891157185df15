// The model stream: the SSE reader gives the same events however the bytes
// are split into feeds, and every payload goes through the chunk decoder.
// The first input byte chooses the split points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "llm/chunk.h"
#include "llm/sse_reader.h"

namespace {

struct Read {
  std::vector<std::string> events;
  bool done = false;
  bool too_long = false;
};

Read readAll(std::string_view bytes, size_t step) {
  orv::llm::SseReader reader(4096);
  Read out;
  size_t pos = 0;
  while (pos < bytes.size() && !out.too_long) {
    size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - pos);
    reader.Feed(bytes.substr(pos, n));
    pos += n;
    for (;;) {
      std::string_view data;
      auto st = reader.Next(&data);
      if (st == orv::llm::SseStatus::kEvent) {
        out.events.emplace_back(data);
        continue;
      }
      if (st == orv::llm::SseStatus::kDone) out.done = true;
      if (st == orv::llm::SseStatus::kTooLong) out.too_long = true;
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = data[0] % 17 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Read whole = readAll(bytes, 0);
  Read split = readAll(bytes, step);
  if (!whole.too_long && !split.too_long) {
    FUZZ_CHECK(whole.events == split.events);
    FUZZ_CHECK(whole.done == split.done);
  }
  orv::llm::Chunk chunk;
  for (const auto& e : whole.events) (void)orv::llm::DecodeChunk(e, &chunk);
  (void)orv::llm::DecodeChunk(bytes, &chunk);
  return 0;
}
