/*
 * Drives the streaming chat client against a fake server and checks both directions: the request
 * it sends and the result it builds from the streamed chunks. A test sets a script on the server,
 * makes a call, then looks at the returned value, the tokens passed to the callback or the
 * recorded requests. A recurring line is drawn between failures before the stream opens, which
 * return an error, and failures while receiving, which return the partial answer; cancellation is
 * an error in both phases. Provider defaults, message JSON and the limits taken from the
 * environment are checked without the server.
 */
#include "llm/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "llm/fake_llm_server.h"

namespace orv::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Must stay unset: NewClient clears it, and tests that expect the header for a missing key depend
// on that.
constexpr const char* kNoKeyVar = "ORVANTA_LLM_TEST_UNSET_KEY";
constexpr const char* kKeyVar = "ORVANTA_LLM_TEST_KEY";

// One server serves the whole suite, so a test has to call SetScript before its first request or
// it would run on the script of an earlier test. SetScript also starts a fresh request record,
// which OnlyRequest relies on.
class ClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::FakeLlmServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A client for the fake server without a key in the environment.
  static Client NewClient(std::string_view model = "fake-model") {
    // The key is read while the client is built, so the variable has to be cleared before New, not
    // before the call.
    unsetenv(kNoKeyVar);
    return Client::New("ollama", model, server_->base_url(), kNoKeyVar);
  }

  // Puts the system message at index 0 and the user text at index 1, so messages a test appends
  // start at index 2 of the request body.
  static std::vector<ChatMessage> Ask(std::string text) {
    return {NewMsg("system", "You are a test."), NewMsg("user", std::move(text))};
  }

  // The only recorded request.
  static Json OnlyRequest() {
    Json reqs = server_->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty object is returned when nothing was recorded,
    // and the caller can still look up keys.
    return reqs.empty() ? Json::object() : reqs[0];
  }

  static test::FakeLlmServer* server_;
};

test::FakeLlmServer* ClientTest::server_ = nullptr;

TEST(ClientNew, ResolvesProviderTables) {
  struct Case {
    const char* provider;
    const char* model;
    const char* base_url;
    const char* want_url;
    const char* want_model;
  };
  // An unknown, empty or wrongly cased provider falls back to the deepseek row. A given model or
  // base URL replaces its default independently of the other: "kimi" with just a proxy URL keeps
  // moonshot-v1-8k.
  const Case cases[] = {
      {"deepseek", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"kimi", "", "", "https://api.moonshot.cn/v1", "moonshot-v1-8k"},
      {"ollama", "", "", "http://localhost:11434/v1", "qwen2.5"},
      {"openai", "", "", "https://api.openai.com/v1", "gpt-4o"},
      {"nosuch", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},
      {"Kimi", "", "", "https://api.deepseek.com/v1", "deepseek-chat"},  // keys are lower case
      {"kimi", "moonshot-v1-32k", "", "https://api.moonshot.cn/v1", "moonshot-v1-32k"},
      {"kimi", "", "http://proxy:8080/v1", "http://proxy:8080/v1", "moonshot-v1-8k"},
      {"nosuch", "my-model", "http://x/v1", "http://x/v1", "my-model"},
  };
  for (const Case& c : cases) {
    // Building a client sends nothing, so real service URLs can be checked here without any
    // network traffic.
    Client client = Client::New(c.provider, c.model, c.base_url, "DEEPSEEK_API_KEY");
    EXPECT_EQ(client.base_url(), c.want_url) << c.provider << "/" << c.model;
    EXPECT_EQ(client.model(), c.want_model) << c.provider << "/" << c.model;
  }
}

TEST(MessageJson, WireForms) {
  ChatMessage asked = NewMsg("assistant", "");
  // The index 7 must not show up in the JSON below: it serves to join streamed fragments and has
  // no place in a sent message.
  asked.tool_calls.push_back(ToolCall{7, "call_1", "function", {"bash", "{\"cmd\":\"ls\"}"}});
  EXPECT_EQ(DumpJson(ToJson(asked)),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
            R"("function":{"name":"bash","arguments":"{\"cmd\":\"ls\"}"}}]})");
  EXPECT_EQ(DumpJson(ToJson(NewToolResultMsg("call_1", "out"))),
            R"({"role":"tool","content":"out","tool_call_id":"call_1"})");
  // With no tool calls and no call id, both keys are left out instead of being sent empty. These
  // are comparisons of text, so the order of the keys counts as well.
  EXPECT_EQ(DumpJson(ToJson(NewMsg("user", "hi"))), R"({"role":"user","content":"hi"})");

  ToolDefinition tool;
  tool.function = {"bash", "run a command",
                   R"({"type":"object","properties":{"cmd":{"type":"string"}}})"};
  EXPECT_EQ(DumpJson(ToJson(tool)),
            R"({"type":"function","function":{"name":"bash","description":"run a command",)"
            R"("parameters":{"type":"object","properties":{"cmd":{"type":"string"}}}}})");
  // Parameters are held as JSON text and parsed when the tool is converted. Text that doesn't
  // parse becomes an empty object, so a bad schema doesn't spoil the request body.
  tool.function.parameters = "{not json";
  EXPECT_EQ(ToJson(tool)["function"]["parameters"], OrderedJson::object());
}

TEST_F(ClientTest, ContentFragmentsReachOnTokenInOrder) {
  server_->SetScript(R"([{"fragments": ["Hel", "", "lo", " 世界", ""]}])");
  std::vector<std::string> tokens;
  // The callback must run on the thread that called Stream; that is why callbacks in these tests
  // can fill local vectors without a lock.
  const auto caller = std::this_thread::get_id();
  bool same_thread = true;
  auto res = NewClient().Stream(Context::Background(), Ask("hi"), [&](std::string_view t) {
    tokens.emplace_back(t);
    same_thread = same_thread && std::this_thread::get_id() == caller;
  });
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->content, "Hello 世界");
  // Five fragments are sent but three tokens arrive, because empty ones are not passed on.
  EXPECT_EQ(tokens, (std::vector<std::string>{"Hel", "lo", " 世界"}));
  EXPECT_TRUE(same_thread);
  EXPECT_TRUE(res->tool_calls.empty());
}

TEST_F(ClientTest, ToolCallsJoinedByIndex) {
  struct Case {
    const char* name;
    const char* rule;
    std::vector<ToolCall> want;
  };
  // Fragments with the same index are joined: "{\"pa", "th\":" and "1}" become {"path":1}.
  // Arguments are appended, while a later non-empty id or name replaces the earlier one and the
  // first type stays. Calls come back in index order, not arrival order. With indices 1 and 2 but
  // no 0, the result holds index 1 alone.
  const Case cases[] = {
      {"split_fragments",
       R"({"tool_calls": [{"id": "call_1", "name": "bash",
           "arguments": "{\"cmd\": \"ls -la /tmp\"}"}], "fragment_chars": 3})",
       {{0, "call_1", "function", {"bash", "{\"cmd\": \"ls -la /tmp\"}"}}}},
      {"fragments_without_index_go_to_index_0",
       R"({"chunks": [
           {"choices": [{"delta": {"tool_calls": [{"id": "a", "type": "function",
               "function": {"name": "read", "arguments": "{\"pa"}}]}}]},
           {"choices": [{"delta": {"tool_calls": [{"function": {"arguments": "th\":"}}]}}]},
           {"choices": [{"delta": {"tool_calls": [{"function": {"arguments": "1}"}}]}}]}]})",
       {{0, "a", "function", {"read", "{\"path\":1}"}}}},
      {"indices_0_and_1_in_index_order",
       R"({"tool_calls": [
           {"index": 1, "id": "second", "name": "write", "arguments": "{}"},
           {"index": 0, "id": "first", "name": "read", "arguments": "{\"p\":\"x\"}"}]})",
       {{0, "first", "function", {"read", "{\"p\":\"x\"}"}},
        {0, "second", "function", {"write", "{}"}}}},
      {"only_indices_1_and_2_returns_index_1",
       R"({"tool_calls": [
           {"index": 1, "id": "one", "name": "a", "arguments": "{}"},
           {"index": 2, "id": "two", "name": "b", "arguments": "{}"}]})",
       {{0, "one", "function", {"a", "{}"}}}},
      {"later_id_and_name_replace_type_kept",
       R"({"chunks": [
           {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "old", "type": "function",
               "function": {"name": "first", "arguments": "["}}]}}]},
           {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "new", "type": "other",
               "function": {"name": "", "arguments": ""}}]}}]},
           {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "",
               "function": {"name": "second", "arguments": "]"}}]}}]}]})",
       {{0, "new", "function", {"second", "[]"}}}},
      {"content_and_tool_call",
       R"({"content": "Let me look.", "tool_calls": [{"id": "c", "name": "ls", "arguments": ""}]})",
       {{0, "c", "function", {"ls", ""}}}},
  };
  for (const Case& c : cases) {
    // A script is an array of rules, so the single rule of the case is wrapped in brackets.
    server_->SetScript(std::string("[") + c.rule + "]");
    auto res = NewClient().StreamWithTools(Context::Background(), Ask("go"), {}, nullptr);
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    // Must be an ASSERT, since the loop below indexes the result by the expected size.
    ASSERT_EQ(res->tool_calls.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const ToolCall& got = res->tool_calls[i];
      // The index is 0 even for the second call: the place in the vector carries the order, and
      // the index seen in the stream is not handed on.
      EXPECT_EQ(got.index, 0) << c.name;
      EXPECT_EQ(got.id, c.want[i].id) << c.name;
      EXPECT_EQ(got.type, c.want[i].type) << c.name;
      EXPECT_EQ(got.function.name, c.want[i].function.name) << c.name;
      EXPECT_EQ(got.function.arguments, c.want[i].function.arguments) << c.name;
    }
  }
}

TEST_F(ClientTest, UsageFromFinalChunkOrZeros) {
  struct Case {
    const char* rule;
    Usage want;
    const char* log_line;
  };
  // Usage that is null leaves zeros and still produces the log line. In the last case the totals 2
  // and then 11 arrive, and the result is 11: usage is replaced, not added up to 13.
  const Case cases[] = {
      {R"({"content": "hi", "usage": {"prompt": 12, "completion": 3, "total": 15}})",
       {12, 3, 15},
       "[llm] usage: prompt=12 completion=3 total=15\n"},
      {R"({"content": "hi", "usage": null})",
       {0, 0, 0},
       "[llm] usage: prompt=0 completion=0 total=0\n"},
      // The last usage seen wins.
      {R"({"chunks": [{"choices": [], "usage": {"prompt_tokens": 1, "completion_tokens": 1,
           "total_tokens": 2}}], "usage": {"prompt": 5, "completion": 6, "total": 11}})",
       {5, 6, 11},
       "[llm] usage: prompt=5 completion=6 total=11\n"},
  };
  for (const Case& c : cases) {
    server_->SetScript(std::string("[") + c.rule + "]");
    testing::internal::CaptureStderr();
    auto res = NewClient().Stream(Context::Background(), Ask("hi"), nullptr);
    // The capture is ended before the ASSERT, because an early return would leave stderr captured
    // and the next CaptureStderr would fail.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->usage.prompt_tokens, c.want.prompt_tokens) << c.rule;
    EXPECT_EQ(res->usage.completion_tokens, c.want.completion_tokens) << c.rule;
    EXPECT_EQ(res->usage.total_tokens, c.want.total_tokens) << c.rule;
    // Searches for the line instead of comparing the whole log, so other output on stderr does not
    // matter.
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  }
}

TEST_F(ClientTest, RequestCarriesOnlyTheNamedFields) {
  // With an empty script the server falls back to the answer "ok", which is enough for tests that
  // care about the request alone.
  server_->SetScript("[]");
  auto res = NewClient("m1").Stream(Context::Background(), Ask("hello"), nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->content, "ok");
  Json req = OnlyRequest();
  EXPECT_EQ(req["path"], "/v1/chat/completions");
  // NewClient has no key, yet the header is still sent, with a fixed word after Bearer.
  EXPECT_EQ(req["headers"]["authorization"], "Bearer zubrek");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["accept"], "text/event-stream");
  const Json want = Json::parse(R"({
      "model": "m1",
      "messages": [{"role": "system", "content": "You are a test."},
                   {"role": "user", "content": "hello"}],
      "stream": true,
      "stream_options": {"include_usage": true}})");
  // Compares the complete body, so adding a field to the request fails here even if the existing
  // fields are untouched.
  EXPECT_EQ(req["body"], want);  // no "tools", nothing else
}

TEST_F(ClientTest, RequestWithToolsAndToolMessages) {
  server_->SetScript("[]");
  std::vector<ChatMessage> msgs = Ask("list files");
  ChatMessage asked = NewMsg("assistant", "");
  asked.tool_calls.push_back(ToolCall{0, "call_9", "function", {"bash", "{\"cmd\":\"ls\"}"}});
  msgs.push_back(asked);
  msgs.push_back(NewToolResultMsg("call_9", "a.md\n"));
  ToolDefinition tool;
  tool.function = {"bash", "Run a command", R"({"type":"object","required":["cmd"]})"};
  auto res = NewClient().StreamWithTools(Context::Background(), msgs, {tool}, nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  Json body = OnlyRequest()["body"];
  // The parameters arrive as a nested object, although ToolDefinition holds them as text. The
  // arguments of a tool call, checked next, stay a JSON string.
  EXPECT_EQ(body["tools"], Json::parse(R"([{"type": "function", "function": {"name": "bash",
      "description": "Run a command", "parameters": {"type": "object", "required": ["cmd"]}}}])"));
  EXPECT_EQ(body["messages"][2], Json::parse(R"({"role": "assistant", "content": "",
      "tool_calls": [{"id": "call_9", "type": "function",
                      "function": {"name": "bash", "arguments": "{\"cmd\":\"ls\"}"}}]})"));
  // The tool_call_id must equal the id in the assistant message before it, as that is what ties a
  // result to its call.
  EXPECT_EQ(body["messages"][3],
            Json::parse(R"({"role": "tool", "content": "a.md\n", "tool_call_id": "call_9"})"));
}

TEST_F(ClientTest, KeyIsReadAtConstruction) {
  server_->SetScript("[]");
  setenv(kKeyVar, "sk-first", 1);
  Client client = Client::New("openai", "", server_->base_url(), kKeyVar);
  // Changing the variable after construction must have no effect: the request below still carries
  // sk-first.
  setenv(kKeyVar, "sk-later", 1);
  ASSERT_TRUE(client.Stream(Context::Background(), Ask("x"), nullptr).has_value());
  EXPECT_EQ(OnlyRequest()["headers"]["authorization"], "Bearer sk-first");
  EXPECT_EQ(OnlyRequest()["body"]["model"], "gpt-4o");

  // Setting the script again drops the first recorded request; otherwise OnlyRequest would count
  // two.
  server_->SetScript("[]");
  setenv(kKeyVar, "", 1);  // empty counts as unset
  Client keyless = Client::New("openai", "", server_->base_url(), kKeyVar);
  ASSERT_TRUE(keyless.Stream(Context::Background(), Ask("x"), nullptr).has_value());
  EXPECT_EQ(OnlyRequest()["headers"]["authorization"], "Bearer zubrek");
  unsetenv(kKeyVar);
}

TEST_F(ClientTest, ReceiveFailuresReturnWhatCameSoFar) {
  struct Case {
    const char* name;
    const char* rule;
    const char* want_content;
  };
  // The server sends content in pieces of four characters, so breaking after 2 pieces leaves
  // "abcdefgh" of the twelve. A malformed chunk or an error object ends the stream as well: the
  // "never" chunk that follows the bad one is not read.
  const Case cases[] = {
      {"broken_connection", R"({"content": "abcdefghijkl", "break_after": 2})", "abcdefgh"},
      {"broken_before_any_fragment", R"({"content": "abcdefghijkl", "break_after": 0})", ""},
      {"malformed_chunk", R"({"content": "abcd", "chunks": ["{not json", {"choices": [
           {"delta": {"content": "never"}}]}]})",
       "abcd"},
      {"error_inside_stream", R"({"content": "abcd", "chunks": [
           {"error": {"message": "overloaded"}, "choices": "bad"}]})",
       "abcd"},
  };
  for (const Case& c : cases) {
    server_->SetScript(std::string("[") + c.rule + "]");
    auto res = NewClient().Stream(Context::Background(), Ask("x"), nullptr);
    // Once the stream has opened, a failure is not reported as an error, so callers get a normal
    // result with shortened content.
    ASSERT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->content, c.want_content) << c.name;
  }
}

TEST_F(ClientTest, HttpErrorStatusIsOpeningFailure) {
  server_->SetScript(R"([{"status": 401, "error_message": "Invalid API key"}])");
  std::vector<std::string> tokens;
  auto res = NewClient().Stream(Context::Background(), Ask("x"),
                                [&](std::string_view t) { tokens.emplace_back(t); });
  ASSERT_FALSE(res.has_value());
  // The message is the cause's text with "llm stream: " in front; the cause stays reachable for
  // callers that need the bare text.
  EXPECT_EQ(res.error().message(), "llm stream: status 401: Invalid API key");
  ASSERT_NE(res.error().cause(), nullptr);
  EXPECT_EQ(res.error().cause()->message(), "status 401: Invalid API key");
  // Callers tell a cancelled call from a failed one by this code, so an HTTP status must not set
  // it.
  EXPECT_FALSE(res.error().Is(ErrorCode::kCancelled));
  EXPECT_TRUE(tokens.empty());
}

// A service that echoes the key in its error never puts it into the error
// text, which reaches logs and the room's conversation.
TEST_F(ClientTest, HttpErrorTextNeverHoldsTheKey) {
  server_->SetScript(
      R"js([{"status": 401, "error_message": "Incorrect API key provided: sk-secret-1 (sk-secret-1)"}])js");
  setenv(kKeyVar, "sk-secret-1", 1);
  Client client = Client::New("openai", "", server_->base_url(), kKeyVar);
  // The client already holds the key, so the variable can go at once, and a failing ASSERT further
  // down leaves nothing behind for other tests.
  unsetenv(kKeyVar);
  auto res = client.Stream(Context::Background(), Ask("x"), nullptr);
  ASSERT_FALSE(res.has_value());
  // The key occurs twice in the server's text, and both places must be masked, not just the first.
  EXPECT_EQ(res.error().message(), "llm stream: status 401: Incorrect API key provided: *** (***)");
}

TEST_F(ClientTest, ConnectionRefusedIsOpeningFailure) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the system pick a free one; getsockname then reads back
  // which it was.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Closed before the client is built, so the connection attempt finds no listener on that port.
  close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  Client client = Client::New("deepseek", "", url, kNoKeyVar);
  auto res = client.Stream(Context::Background(), Ask("x"), nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().message().starts_with("llm stream: ")) << res.error().message();
  EXPECT_NE(res.error().cause(), nullptr);
  EXPECT_FALSE(res.error().Is(ErrorCode::kCancelled));
}

TEST_F(ClientTest, CancelMidStreamEndsCallAtOnce) {
  // Ten fragments, 200 ms apart: two seconds of stream.
  server_->SetScript(
      R"([{"content": "0123456789abcdefghijklmnopqrstuvwxyz0123", "delay_ms": 200}])");
  auto [ctx, cancel] = Context::WithCancel();
  std::mutex mu;  // guards got_token
  std::condition_variable cv;
  bool got_token = false;
  // Written by the canceller thread without the lock and read after join(), which orders the two
  // accesses. Reading it before the join would be a data race.
  steady_clock::time_point cancelled_at;
  // The init capture gives the thread its own copy of cancel; the rest is shared by reference, so
  // the thread must be joined before these locals go away.
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    // The predicate covers a token that arrives before the thread starts waiting, as well as
    // spurious wakeups.
    cv.wait(lock, [&] { return got_token; });
    // Released before cancelling, so a callback that needs the mutex for another token is not held
    // up.
    lock.unlock();
    cancelled_at = steady_clock::now();
    cancel();
  });
  std::vector<std::string> tokens;
  const auto start = steady_clock::now();
  auto res = NewClient().Stream(ctx, Ask("x"), [&](std::string_view t) {
    tokens.emplace_back(t);
    std::lock_guard lock(mu);
    got_token = true;
    cv.notify_all();
  });
  const auto end = steady_clock::now();
  // Joined before the first ASSERT: an early return with a joinable thread would end the whole
  // test program.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrorCode::kCancelled));
  EXPECT_EQ(res.error().message(), "llm stream: context canceled");
  // The limit lies below the 200 ms gap between fragments, so a client that notices the cancel
  // just when the next fragment comes in would usually fail.
  EXPECT_LT(end - cancelled_at, milliseconds(150));
  EXPECT_LT(end - start, milliseconds(1000));
  EXPECT_GE(tokens.size(), 1u);
  // The cancel follows the first token, but one more may slip in before it takes effect.
  EXPECT_LE(tokens.size(), 2u);
}

TEST_F(ClientTest, CancelBeforeCallSendsNothing) {
  server_->SetScript("[]");
  auto [ctx, cancel] = Context::WithCancel();
  cancel();
  auto res = NewClient().Stream(ctx, Ask("x"), nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrorCode::kCancelled));
  EXPECT_EQ(res.error().message(), "llm stream: context canceled");
  // The context is checked before anything is sent, so the server must not have seen a request at
  // all.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ClientTest, CancelWhileWaitingForHeaders) {
  // The server answers only after 2 s.
  server_->SetScript(R"([{"content": "late", "header_delay_ms": 2000}])");
  auto [ctx, cancel] = Context::WithCancel();
  // The 100 ms give the call time to send its request and start waiting for the response headers,
  // well before the server answers.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  const auto start = steady_clock::now();
  auto res = NewClient().Stream(ctx, Ask("x"), nullptr);
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrorCode::kCancelled));
  // Half of the server's delay: a client that looks at the context only after the headers arrive
  // would need about 2 s.
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST_F(ClientTest, StreamConcurrent) {
  // Rules are chosen by the last message, so the reply fits its question whatever order the
  // threads' requests arrive in.
  server_->SetScript(R"([{"last_contains": "even", "content": "even answer", "delay_ms": 5},
                        {"last_contains": "odd", "content": "odd answer", "delay_ms": 5}])");
  // Being const, it also shows that Stream needs no changeable state of the client, which is what
  // lets threads share it without a lock.
  const Client client = NewClient();  // one client shared by all threads
  constexpr int kThreads = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The counter i is copied because the loop changes it while threads run; joined lives inside
    // each thread, so the callbacks share nothing.
    threads.emplace_back([&, i] {
      const bool even = i % 2 == 0;
      std::string joined;
      auto res = client.Stream(Context::Background(), Ask(even ? "even" : "odd"),
                               [&](std::string_view t) { joined.append(t); });
      const char* want = even ? "even answer" : "odd answer";
      // Both the returned content and the streamed tokens must match, so text that leaked from
      // another thread's stream is caught in either path.
      if (res && res->content == want && joined == want) good.fetch_add(1);
    });
  }
  // All threads must finish before the counter and the recorded requests are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace orv::llm

namespace orv::llm {
namespace {

TEST(CallLimits, FromEnv) {
  struct Case {
    const char* retries;
    const char* idle;
    int want_retries;
    double want_idle;
  };
  // Bad values fall back to the defaults of 2 retries and 300 seconds: a negative count, an idle
  // time of 0, letters, or trailing text as in "12s". Zero retries is valid. A huge count is
  // capped instead of rejected, so "1e9" gives 100.
  const Case cases[] = {
      {nullptr, nullptr, 2, 300}, {"0", "1", 0, 1},     {"5", "0.5", 5, 0.5},
      {"-1", "0", 2, 300},        {"x", "12s", 2, 300}, {"1e9", "", 100, 300},
  };
  for (const Case& c : cases) {
    // A null entry means the variable is unset, which is a different case from the empty string in
    // the last row.
    if (c.retries)
      setenv("LLM_MAX_RETRIES", c.retries, 1);
    else
      unsetenv("LLM_MAX_RETRIES");
    if (c.idle)
      setenv("LLM_IDLE_TIMEOUT", c.idle, 1);
    else
      unsetenv("LLM_IDLE_TIMEOUT");
    CallLimits l = CallLimits::FromEnv();
    EXPECT_EQ(l.max_retries, c.want_retries) << (c.retries ? c.retries : "unset");
    // Exact comparison of doubles works here because 0.5 and the whole numbers have exact binary
    // forms.
    EXPECT_EQ(l.idle_timeout_seconds, c.want_idle) << (c.idle ? c.idle : "unset");
    EXPECT_EQ(l.connect_timeout_seconds, 30);
  }
  // The environment belongs to the whole process, so values left here would change the limits read
  // by later tests.
  unsetenv("LLM_MAX_RETRIES");
  unsetenv("LLM_IDLE_TIMEOUT");
}

}  // namespace
}  // namespace orv::llm
