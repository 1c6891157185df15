// Throughput of the chat-completions stream decoding: the server-sent event
// reader alone, and reader plus chunk decoding, over a recorded stream of
// 10,000 content chunks in the form the services (and tools/fake_llm) send.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <string_view>

#include "llm/sse_reader.h"
#include "llm/stream.h"

namespace {

constexpr int kChunks = 10000;

std::string RecordedStream(std::string_view eol) {
  const std::string end = std::string(eol) + std::string(eol);
  // Fragments of a few code points, mixed ASCII and Chinese, as models write.
  const char* fragments[] = {"The ", "plan", " is ", "ready", ". 第一", "阶段", "：需求", "\\n- "};
  std::string out;
  out += ": keep-alive" + end;
  out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"deepseek-chat","choices":[{"index":0,"delta":{"role":"assistant",)"
         R"("content":""},"finish_reason":null}],"usage":null})" +
         end;
  for (int i = 0; i < kChunks; ++i) {
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
           R"("model":"deepseek-chat","choices":[{"index":0,"delta":{"content":")";
    out += fragments[i % 8];
    out += R"("},"finish_reason":null}],"usage":null})" + end;
  }
  out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"deepseek-chat","choices":[],"usage":{"prompt_tokens":1200,)"
         R"("completion_tokens":10000,"total_tokens":11200}})" +
         end;
  out += "data: [DONE]" + end;
  return out;
}

const std::string& Stream(bool crlf) {
  static const std::string* lf = new std::string(RecordedStream("\n"));
  static const std::string* crlf_stream = new std::string(RecordedStream("\r\n"));
  return crlf ? *crlf_stream : *lf;
}

// Reader only: args are the feed size (bytes per network read) and whether
// lines end in CRLF.
void BM_SseReader(benchmark::State& state) {
  const std::string& stream = Stream(state.range(1) != 0);
  const size_t feed = static_cast<size_t>(state.range(0));
  size_t events = 0;
  for (auto _ : state) {
    orv::llm::SseReader reader;
    std::string_view data;
    for (size_t off = 0; off < stream.size() && !reader.done(); off += feed) {
      reader.Feed(std::string_view(stream).substr(off, feed));
      while (reader.Next(&data) == orv::llm::SseStatus::kEvent) {
        benchmark::DoNotOptimize(data.data());
        ++events;
      }
    }
    if (!reader.done()) state.SkipWithError("stream did not reach [DONE]");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseReader)
    ->ArgNames({"feed", "crlf"})
    ->Args({1 << 10, 0})
    ->Args({16 << 10, 0})
    ->Args({16 << 10, 1})
    ->Args({1 << 20, 0});

// Reader plus decoding of every chunk into content, tool calls and usage,
// with a token callback: the whole receive path of one streamed call.
void BM_SseReaderAndChunks(benchmark::State& state) {
  const std::string& stream = Stream(false);
  const size_t feed = 16 << 10;
  size_t tokens = 0;
  std::function<void(std::string_view)> on_token = [&](std::string_view) { ++tokens; };
  for (auto _ : state) {
    orv::llm::SseReader reader;
    orv::llm::StreamAccumulator acc;
    std::string_view data;
    for (size_t off = 0; off < stream.size() && !reader.done(); off += feed) {
      reader.Feed(std::string_view(stream).substr(off, feed));
      while (reader.Next(&data) == orv::llm::SseStatus::kEvent) {
        if (!acc.Apply(data, on_token)) state.SkipWithError("malformed chunk");
      }
    }
    orv::llm::StreamResult result = std::move(acc).Finish();
    if (result.usage.total_tokens != 11200) state.SkipWithError("usage missing");
    benchmark::DoNotOptimize(result.content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["chunks"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseReaderAndChunks);

}  // namespace
