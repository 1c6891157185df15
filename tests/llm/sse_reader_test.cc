/*
 * Checks that SseReader turns the bytes of an event stream into the same payloads wherever the
 * bytes are cut. One table of cases runs three ways: with its listed feeds, byte by byte, and as
 * two feeds split at every position. Read drives each run by feeding one piece and draining Next
 * before the following piece goes in. Separate tests cover an event spread over several feeds,
 * input after the end marker, and the size limit.
 */
#include "llm/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::llm {
namespace {

struct Outcome {
  std::vector<std::string> events;
  bool done = false;
  bool too_long = false;
};

// Payloads are copied into strings, so the outcome doesn't depend on a view staying valid once
// more bytes are fed.
Outcome Read(SseReader& reader, const std::vector<std::string>& feeds) {
  Outcome out;
  for (const std::string& feed : feeds) {
    reader.Feed(feed);
    std::string_view data;
    for (;;) {
      SseStatus st = reader.Next(&data);
      if (st == SseStatus::kEvent) {
        out.events.emplace_back(data);
        continue;
      }
      // Both flags are overwritten after every feed, so the outcome shows the state after the last
      // one. A reader that is done must therefore report kDone again on later feeds.
      out.done = st == SseStatus::kDone;
      out.too_long = st == SseStatus::kTooLong;
      break;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> feeds;
  std::vector<std::string> want;
  bool done = false;
};

const std::vector<Case>& Cases() {
  // Built once for the three table tests and deliberately not destroyed at exit. In "bom_skipped"
  // the "\xBF" stands in its own literal because the d and a of "data" are hex digits and would
  // extend the escape. In the multi-line split case, a "\n" that opens a feed must join the "\r"
  // before it; counted as a line end of its own, it would end the event at "a" instead of giving
  // "a\nb".
  static const auto* cases = new std::vector<Case>{
      {"lf", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"a", "b"}},
      {"lone_cr", {"data: a\r\rdata: b\r\r"}, {"a", "b"}},
      {"crlf_split_between_cr_and_lf", {"data: a\r", "\n\r", "\ndata: b\r\n\r\n"}, {"a", "b"}},
      {"multi_line_crlf", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}},
      {"multi_line_crlf_split_between_cr_and_lf",
       {"data: a\r", "\ndata: b\r", "\n\r", "\n"},
       {"a\nb"}},
      {"line_split_across_feeds", {"da", "ta: hel", "lo\n", "\n"}, {"hello"}},
      {"multi_line_data_joined", {"data: one\ndata: two\ndata:\n\n"}, {"one\ntwo\n"}},
      {"comments_and_other_fields_ignored",
       {": keep-alive\n\nevent: message\nid: 7\nretry: 10\ndata: x\n: mid-event\n\n"},
       {"x"}},
      {"no_space_and_second_space_kept", {"data:x\n\ndata:  y\n\n"}, {"x", " y"}},
      {"field_without_colon", {"data\ndata\n\n"}, {"\n"}},
      {"empty_data_not_dispatched", {"data:\n\ndata: \n\n"}, {}},
      {"blank_lines_without_data", {"\n\n\r\n\n"}, {}},
      {"unknown_field_named_like_data", {"datax: 1\ndata : 2\n\n"}, {}},
      {"done_ends_stream", {"data: a\n\ndata: [DONE]\n\ndata: b\n\n"}, {"a"}, true},
      {"done_split", {"data: [DO", "NE]\n", "\n"}, {}, true},
      {"done_only_as_whole_payload",
       {"data: [DONE] \n\ndata: x[DONE]\n\n"},
       {"[DONE] ", "x[DONE]"}},
      {"unterminated_event_not_reported", {"data: a\n\ndata: b\n"}, {"a"}},
      {"unterminated_line_not_reported", {"data: a\n\ndata: b"}, {"a"}},
      {"bom_skipped",
       {"\xEF\xBB",
        "\xBF"
        "data: a\n\n"},
       {"a"}},
      {"utf8_payload", {"data: {\"content\":\"你好\"}\n\n"}, {"{\"content\":\"你好\"}"}},
      {"many_events_one_feed",
       {"data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\ndata: 5\n\n"},
       {"1", "2", "3", "4", "5"}},
  };
  return *cases;
}

TEST(SseReader, Table) {
  for (const Case& c : Cases()) {
    // A fresh reader for each case, since a finished stream or an unfinished event would carry
    // over.
    SseReader reader;
    Outcome got = Read(reader, c.feeds);
    EXPECT_EQ(got.events, c.want) << c.name;
    EXPECT_EQ(got.done, c.done) << c.name;
    EXPECT_EQ(reader.done(), c.done) << c.name;
  }
}

// Every case again with the bytes arriving one at a time: feed boundaries
// must never change the result.
TEST(SseReader, TableByteByByte) {
  for (const Case& c : Cases()) {
    std::string all;
    for (const auto& f : c.feeds) all += f;
    std::vector<std::string> bytes;
    // Builds a string of one char, so CRLF pairs, UTF-8 characters and the byte order mark are all
    // cut apart.
    for (char ch : all) bytes.emplace_back(1, ch);
    SseReader reader;
    Outcome got = Read(reader, bytes);
    EXPECT_EQ(got.events, c.want) << c.name;
    EXPECT_EQ(got.done, c.done) << c.name;
  }
}

// Every case again as two feeds, split at every byte.
TEST(SseReader, TableSplitAtEveryByte) {
  for (const Case& c : Cases()) {
    std::string all;
    for (const auto& f : c.feeds) all += f;
    // Runs from 1 to size - 1, so neither half is empty.
    for (size_t at = 1; at < all.size(); ++at) {
      SseReader reader;
      Outcome got = Read(reader, {all.substr(0, at), all.substr(at)});
      EXPECT_EQ(got.events, c.want) << c.name << " split at " << at;
      EXPECT_EQ(got.done, c.done) << c.name << " split at " << at;
    }
  }
}

// The blank line in the third feed completes the event; until then nothing may be reported, and
// both lines must survive to be joined with "\n".
TEST(SseReader, MultiLineEventSpanningFeedsKeepsEarlierLines) {
  // The first line sits in the buffer when the next feed compacts it.
  SseReader reader;
  Outcome got = Read(reader, {"data: first\n", "data: second\n", "\n"});
  EXPECT_EQ(got.events, std::vector<std::string>{"first\nsecond"});
}

TEST(SseReader, AfterDoneEverythingIsIgnored) {
  SseReader reader;
  Outcome got = Read(reader, {"data: [DONE]\n\n", "data: late\n\n"});
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(got.done);
  std::string_view data;
  // Asking again without a new feed must still give kDone.
  EXPECT_EQ(reader.Next(&data), SseStatus::kDone);
}

TEST(SseReader, OversizedLineOrEventIsRefused) {
  {
    // The first feed is 16 bytes and just fits; the second grows the same unfinished line to 26.
    SseReader reader(16);
    Outcome got = Read(reader, {"data: 0123456789", "0123456789"});
    EXPECT_TRUE(got.too_long);
  }
  {
    // Each line is 16 bytes and passes alone, but the joined payload is 10 + 1 + 10 = 21 bytes, so
    // the limit covers the whole event too.
    SseReader reader(16);
    Outcome got = Read(reader, {"data: 0123456789\ndata: 0123456789\n\n"});
    EXPECT_TRUE(got.too_long);
    EXPECT_TRUE(got.events.empty());
  }
  {
    // A line of exactly 16 bytes, "data: " plus ten digits, is accepted: the limit is inclusive.
    SseReader reader(16);
    Outcome got = Read(reader, {"data: 0123456789\n\n"});
    EXPECT_FALSE(got.too_long);
    EXPECT_EQ(got.events, std::vector<std::string>{"0123456789"});
  }
}

}  // namespace
}  // namespace orv::llm
