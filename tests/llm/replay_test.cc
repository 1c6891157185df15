// Answers as providers and proxies send them, byte for byte: errors inside
// the stream, compressed bodies, refusals, cut replies and a connection
// closed right after its status. Each case replays exact bytes from the
// fake service and checks what one call returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/fake_llm_server.h"

namespace orv::llm {
namespace {

// The test unsets this variable before it builds the client, so a key in the developer's
// environment can't change what is sent.
constexpr const char* kNoKeyVar = "ORVANTA_LLM_REPLAY_UNSET_KEY";

// The status line and headers of a stream that ends when the connection
// closes (no length, no chunks).
std::string Head(std::string_view extra = "") {
  // `extra` must end each of its header lines with "\r\n" itself, because only the blank line that
  // closes the header is added after it.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n";
}

// One event: "data: <payload>\n\n".
std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// The text goes into the JSON without escaping, so it must hold no quotes, backslashes or control
// characters. The null finish_reason keeps the answer open for further events.
std::string Content(std::string_view text) {
  return Data(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) +
              R"("},"finish_reason":null}]})");
}

// The delta is empty, so this event adds no text to what the Content events before it built up.
std::string Finish(std::string_view reason) {
  return Data(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) +
              R"("}]})");
}

// A rule that sends `pieces` verbatim, once (later requests fall through
// to the plain reply "ok").
std::string RawOnce(const std::vector<OrderedJson>& pieces) {
  // A piece is a string or an object such as {"gzip": ...}, hence the JSON element type. Starting
  // from an explicit array keeps a single piece, as in RawOnce({Head()}), wrapped in an array.
  OrderedJson raw = OrderedJson::array();
  for (const auto& p : pieces) raw.push_back(p);
  return DumpJson(OrderedJson{{"raw", raw}, {"times", 1}});
}

// One row of the table. The defaults describe a call that succeeds on its first request, so a row
// spells out trailing fields only as far as the last one that differs.
struct Case {
  const char* name;
  std::string rule;
  std::string want_content;
  std::string want_interrupted;
  std::string want_refusal = "";
  std::string want_finish = "";
  std::string want_error = "";  // empty: the call succeeds
  // Compared both with the requests the server saw and with the tries the client reports; one
  // retry gives 2.
  int want_requests = 1;
};

class ReplayTest : public testing::Test {
 protected:
  // The variable is set before the test body builds its client and removed in TearDownTestSuite,
  // so later suites in this process don't inherit it.
  static void SetUpTestSuite() {
    // Retries wait their back-off; keep it short by allowing one only.
    setenv("LLM_MAX_RETRIES", "1", 1);
    server_ = new test::FakeLlmServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    unsetenv("LLM_MAX_RETRIES");
  }
  static test::FakeLlmServer* server_;
};

// The suite-level hooks are static, so the server they share must be a static member, which needs
// this definition outside the class.
test::FakeLlmServer* ReplayTest::server_ = nullptr;

TEST_F(ReplayTest, AnswersAsProvidersSendThem) {
  // A complete plain stream that the gzip and deflate rows send compressed; both must yield "Hello
  // there" with finish "stop".
  const std::string sse = Content("Hello") + Content(" there") + Finish("stop") + Data("[DONE]");
  // After the rule, the values are content, interrupted, refusal, finish, error and requests. For
  // example "ok", "", "", "stop", "", 2 means that the replayed bytes produced no answer and the
  // second request got the plain "ok". Once text has arrived there is no retry: "before" is kept,
  // the error message lands in interrupted, and the " after" and "stop" that follow are dropped,
  // so the finish stays empty.
  const Case cases[] = {
      {"error_after_text_ends_the_answer",
       RawOnce({Head(), Content("before"), Data(R"({"error":{"message":"upstream failure"}})"),
                Content(" after"), Finish("stop"), Data("[DONE]")}),
       "before", "upstream failure"},
      {"error_then_end_names_the_provider_reason",
       RawOnce(
           {Head(), Content("partial"),
            Data(R"({"error":{"message":"Rate limit reached for requests","type":"requests"}})")}),
       "partial", "Rate limit reached for requests"},
      {"rate_limit_error_before_text_is_retried",
       RawOnce(
           {Head(),
            Data(R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded"}})")}),
       "ok", "", "", "stop", "", 2},
      {"overload_code_before_text_is_retried",
       RawOnce({Head(), Data(R"({"error":{"message":"Overloaded","code":529}})")}), "ok", "", "",
       "stop", "", 2},
      {"other_error_before_text_fails_the_call",
       RawOnce(
           {Head(),
            Data(R"({"error":{"message":"context too long","type":"invalid_request_error"}})")}),
       "", "", "", "", "llm stream: context too long"},
      {"gzip_body_is_decoded",
       RawOnce({Head("Content-Encoding: gzip\r\n"), OrderedJson{{"gzip", sse}}}), "Hello there", "",
       "", "stop"},
      {"deflate_body_is_decoded",
       RawOnce({Head("Content-Encoding: deflate\r\n"), OrderedJson{{"deflate", sse}}}),
       "Hello there", "", "", "stop"},
      {"refusal_is_kept_apart",
       RawOnce(
           {Head(),
            Data(
                R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null,"refusal":""}}]})"),
            Data(R"({"choices":[{"index":0,"delta":{"refusal":"I can't help "}}]})"),
            Data(R"({"choices":[{"index":0,"delta":{"refusal":"with that."}}]})"), Finish("stop"),
            Data("[DONE]")}),
       "", "", "I can't help with that.", "stop"},
      {"length_finish_is_reported",
       RawOnce({Head(), Content("cut he"), Finish("length"), Data("[DONE]")}), "cut he", "", "",
       "length"},
      {"content_filter_finish_is_reported",
       RawOnce({Head(), Content("some"), Finish("content_filter"), Data("[DONE]")}), "some", "", "",
       "content_filter"},
      {"closed_right_after_the_header_is_retried",
       RawOnce({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                "Transfer-Encoding: chunked\r\n\r\n"}),
       "ok", "", "", "stop", "", 2},
      {"closed_after_an_empty_body_is_retried", RawOnce({Head()}), "ok", "", "", "stop", "", 2},
  };
  unsetenv(kNoKeyVar);
  const Client client = Client::New("ollama", "fake-model", server_->base_url(), kNoKeyVar);
  for (const Case& c : cases) {
    // The script is a JSON array of rules, here with one element. The counts below hold only if
    // Requests() reports the requests of this case alone.
    server_->SetScript("[" + c.rule + "]");
    auto res = client.Stream(Context::Background(), {NewMsg("user", "x")}, nullptr);
    Json reqs = server_->Requests();
    EXPECT_EQ(static_cast<int>(reqs.size()), c.want_requests) << c.name;
    // The count check above doesn't stop the test, so an empty list can get here and reqs[0] needs
    // this guard.
    if (!reqs.empty()) {
      // Checked in every case, not just the compressed ones: the client must offer gzip up front.
      // A missing header reads as "" and fails the check.
      EXPECT_NE(reqs[0]["headers"].value("accept-encoding", "").find("gzip"), std::string::npos)
          << c.name;
    }
    // A failed call has no result to inspect, so the field checks below must be skipped. The
    // ASSERT lines end the whole test, leaving later cases unrun.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->content, c.want_content) << c.name;
    EXPECT_EQ(res->interrupted, c.want_interrupted) << c.name;
    EXPECT_EQ(res->refusal, c.want_refusal) << c.name;
    EXPECT_EQ(res->finish_reason, c.want_finish) << c.name;
    EXPECT_EQ(res->tries, c.want_requests) << c.name;
  }
}

}  // namespace
}  // namespace orv::llm
