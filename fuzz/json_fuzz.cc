// JSON body decoding: the nesting limit holds before anything is parsed,
// a parsed value dumps and parses back to itself, and the direct string
// writer agrees with the JSON layer. Also the WebSocket message decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/ws_message.h"
#include "base/json.h"
#include "fuzz_check.h"

namespace {

// Depth of a parsed value, without recursion.
size_t depthOf(const orv::OrderedJson& root) {
  size_t deepest = 0;
  std::vector<std::pair<const orv::OrderedJson*, size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) stack.push_back({&child, d + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t depth = orv::JsonNestingDepth(text);
  auto parsed = orv::ParseOrderedJson(text);
  if (depth > orv::kMaxJsonDepth) FUZZ_CHECK(!parsed);
  if (parsed) {
    FUZZ_CHECK(depthOf(*parsed) <= orv::kMaxJsonDepth);
    // The whole text was read: the pre-scan saw exactly the value's brackets.
    FUZZ_CHECK(depthOf(*parsed) == depth);
    // Round trip: the dumped text parses back to the same value.
    std::string dumped = orv::DumpJson(*parsed);
    auto again = orv::ParseOrderedJson(dumped);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(orv::DumpJson(*again) == dumped);
  }

  // The hot-path string writer writes what the JSON layer writes.
  std::string direct;
  orv::AppendJsonString(direct, text);
  FUZZ_CHECK(direct == orv::DumpJson(orv::Json(std::string(text))));

  (void)orv::api::DecodeInbound(text);
  return 0;
}
