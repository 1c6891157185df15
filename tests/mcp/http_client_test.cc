// The client over Streamable HTTP against the scripted test server in its
// --http mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "mcp/client.h"
#include "mcp/http_connection.h"
#include "mcp/registry.h"
#include "support/test_support.h"

namespace orv::mcp {
namespace {

using namespace std::chrono_literals;

// The test server on a free port; killed with the fixture.
class HttpServerProcess {
 public:
  // Starts the script and blocks until it has written its port. `extra` goes at the end of the
  // command line and selects the server's special behaviours for one test.
  HttpServerProcess(const std::filesystem::path& dir, const std::filesystem::path& log,
                    const std::vector<std::string>& extra = {}) {
    // The counter gives each server its own file name, so a second server in the same directory
    // cannot be mistaken for the first by reading a leftover port.
    auto portFile = dir / ("port-" + std::to_string(++count_));
    SpawnOptions o;
    o.argv = {"/usr/bin/python3",
              std::string(ORVANTA_SOURCE_DIR) + "/tests/e2e/mcp_server.py",
              "--http",
              portFile.string(),
              "--log",
              log.string()};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    auto child = StartPiped(o);
    EXPECT_TRUE(child) << child.error().message();
    child_ = *child;
    // The port is known only once the child has written the file, so this polls every 20 ms for at
    // most 10 s. On a timeout port_ stays 0 and the check below reports it.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (auto text = ReadFile(portFile)) {
        port_ = std::stoi(*text);
        break;
      }
    }
    // A fatal ASSERT cannot be used in a constructor because it expands to a return with a value,
    // so a failed start is recorded and the test goes on.
    EXPECT_GT(port_, 0);
  }
  // The signal goes to the whole process group, so helpers the script may have started end too.
  // The pipe ends stay open until here, which keeps the script from writing to a closed pipe
  // during a test.
  ~HttpServerProcess() {
    SignalGroup(child_.pid, SIGKILL);
    (void)WaitChildFor(child_.pid, 0ms);
    for (int fd : {child_.stdin_fd, child_.stdout_fd, child_.stderr_fd}) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int port() const { return port_; }

 private:
  static inline int count_ = 0;
  PipedChild child_;
  int port_ = 0;
};

// The server is a separate process, so the tests learn what it saw by rereading its log. `dir` is
// a fixture member and therefore outlives the servers and clients that the tests hold as locals.
class HttpClientTest : public ::testing::Test {
 protected:
  // The header keeps its ${...} placeholder in the config; the first test below shows that the
  // server receives the value of the environment variable instead.
  ServerConfig config(const HttpServerProcess& p) {
    ServerConfig c;
    c.name = "remote";
    c.url = p.url();
    c.headers = {{"Authorization", "Bearer ${ORVANTA_TEST_MCP_TOKEN}"}};
    return c;
  }
  std::filesystem::path log() const { return dir.path() / "log.jsonl"; }
  // The JSON-RPC messages the server received, or (`http`) its notes of
  // GET and DELETE requests.
  std::vector<Json> received(bool http = false) const {
    // The whole log is read again on each call, so two calls can differ if the server wrote in
    // between. Take one copy when several entries must fit together.
    std::vector<Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      // An entry with an "http" key is a note about a request, and one without it is a JSON-RPC
      // message; the flag picks which of the two kinds is returned.
      if (j.contains("http") == http) out.push_back(std::move(j));
    }
    return out;
  }
  // Waits until some entry satisfies `pred`.
  template <class Pred>
  bool waitFor(Pred pred, bool http = false) const {
    // Traffic from the client's event stream or a cancellation can reach the log after the call
    // that caused it has returned, so the log is polled. False after 10 s lets the caller fail
    // instead of hanging.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      for (const auto& m : received(http))
        if (pred(m)) return true;
    }
    return false;
  }
  int count(const std::string& method) const {
    int n = 0;
    // The comparison yields 0 or 1 to add. The default "" covers messages without a method, such
    // as the client's answers to server requests.
    for (const auto& m : received()) n += m.value("method", "") == method;
    return n;
  }
  bool waitReceived(const std::string& method) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      for (const auto& m : received())
        if (m.value("method", "") == method) return true;
    }
    return false;
  }
  test::ScratchDir dir;
};

TEST_F(HttpClientTest, SessionHeadersAndCallsOverAnEventStream) {
  ::setenv("ORVANTA_TEST_MCP_TOKEN", "t0ken", 1);
  HttpServerProcess server(dir.path(), log());
  Client c(config(server));
  auto tools = c.Tools(Context(), 10s);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->size(), 10u);

  // Taken once after Tools has returned, so the handshake is complete and the indexes below refer
  // to one fixed list.
  auto msgs = received();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  // The server hands out the session id in its answer to initialize, so the first message cannot
  // carry one yet.
  EXPECT_FALSE(msgs[0]["_headers"].contains("mcp-session-id"));
  EXPECT_EQ(msgs[0]["_headers"]["authorization"], "Bearer t0ken");
  EXPECT_EQ(msgs[0]["_headers"]["accept"], "application/json, text/event-stream");
  // Later messages carry the session and the negotiated version.
  EXPECT_EQ(msgs[1]["method"], "notifications/initialized");
  EXPECT_FALSE(msgs[1]["_headers"].value("mcp-session-id", "").empty());
  EXPECT_EQ(msgs[2]["_headers"]["mcp-protocol-version"], kProtocolVersion);

  EXPECT_EQ(c.Call(Context(), "echo", Json{{"text", "über HTTP"}}, 10s).text, "echo: über HTTP");
  auto junk = c.Call(Context(), "junk", Json::object(), 10s);
  EXPECT_EQ(junk.kind, CallOutcome::Kind::kOk);
  EXPECT_EQ(junk.text, "after junk");
  // An error answer to the request and a failure reported by the tool itself must stay distinct
  // kinds, since only the first means that the request was refused.
  auto err = c.Call(Context(), "rpc_error", Json::object(), 10s);
  EXPECT_EQ(err.kind, CallOutcome::Kind::kRpcError);
  EXPECT_EQ(err.text, "backend unavailable");
  EXPECT_EQ(c.Call(Context(), "fail", Json::object(), 10s).kind, CallOutcome::Kind::kToolError);
  EXPECT_EQ(c.Info().transport, "http");
  // For an HTTP server the command field of Info holds the URL.
  EXPECT_EQ(c.Info().command, server.url());
}

// The same ten tools must come out as without compression. The header is searched for both names
// rather than compared whole, so their order and other encodings do not matter.
TEST_F(HttpClientTest, CompressedAnswersAreAskedForAndDecoded) {
  HttpServerProcess server(dir.path(), log(), {"--gzip"});
  Client c(config(server));
  auto tools = c.Tools(Context(), 10s);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->size(), 10u);
  auto msgs = received();
  ASSERT_FALSE(msgs.empty());
  EXPECT_NE(msgs[0]["_headers"].value("accept-encoding", "").find("gzip"), std::string::npos);
  EXPECT_NE(msgs[0]["_headers"].value("accept-encoding", "").find("deflate"), std::string::npos);
}

TEST_F(HttpClientTest, TimeoutAndCancelSendCancelledConcurrent) {
  HttpServerProcess server(dir.path(), log());
  Client c(config(server));
  // The tool would run for 30 s, so the 300 ms limit is certain to strike first.
  auto r = c.Call(Context(), "slow", Json{{"seconds", 30}}, 300ms);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kTimeout) << r.text;
  ASSERT_TRUE(waitReceived("notifications/cancelled"));

  auto [ctx, cancel] = Context::WithCancel();
  // The thread gets its own copy of the cancel function and calls it while the main thread is
  // blocked in Call.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // A limit of 0 ms has to mean no limit here: if it expired at once, the outcome would be
  // kTimeout and not kCancelled.
  auto r2 = c.Call(ctx, "slow", Json{{"seconds", 60}}, 0ms);
  canceller.join();
  EXPECT_EQ(r2.kind, CallOutcome::Kind::kCancelled);
  // The tool asks for 60 s, so returning within 10 s shows that the cancel at about 200 ms ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Neither the timeout nor the cancel may harm the connection; the same client must still serve
  // calls.
  EXPECT_EQ(c.Call(Context(), "echo", Json{{"text", "still"}}, 10s).text, "echo: still");
}

// The server forgets the session, as a restarted server does: the call is
// repeated once in a new session, answered 404 or 400 alike.
class SessionLossTest : public HttpClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionLossTest, RenewsTheSessionAndRepeatsTheCall) {
  HttpServerProcess server(dir.path(), log(), {"--session-error", GetParam()});
  Client c(config(server));
  ASSERT_TRUE(c.Tools(Context(), 10s));
  // Entry 1 is the initialized notification, the first message that carries the session id.
  std::string session = received()[1]["_headers"]["mcp-session-id"];
  // The session is deleted from outside, so the client still believes in it and finds out only
  // from the answer to its next call. urlopen raises on an HTTP error status, which shows up as a
  // nonzero exit code.
  SpawnOptions del;
  del.argv = {"/usr/bin/python3", "-c",
              "import sys, urllib.request as u; u.urlopen(u.Request(sys.argv[1], method='DELETE', "
              "headers={'Mcp-Session-Id': sys.argv[2]}))",
              server.url(), session};
  auto run = Spawn(del);
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error().message());

  auto r = c.Call(Context(), "echo", Json{{"text", "x"}}, 5s);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kOk) << r.text;
  EXPECT_EQ(r.text, "echo: x");
  // One handshake opened the first session and one renewed it. A third would mean that the client
  // renewed more often than needed.
  EXPECT_EQ(count("initialize"), 2);
  EXPECT_EQ(count("notifications/initialized"), 2);
  auto calls = received();
  // What remains are the refused call and its repetition, so exactly two are expected, the second
  // under a different session id.
  std::erase_if(calls, [](const Json& m) { return m.value("method", "") != "tools/call"; });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1]["_headers"]["mcp-session-id"], session);
  // The same connection goes on in the new session.
  EXPECT_EQ(c.Info().state, State::kRunning);
  // A renewed session does not count as a new start.
  EXPECT_EQ(c.Info().starts, 1);
  EXPECT_EQ(c.Call(Context(), "echo", Json{{"text", "again"}}, 5s).text, "echo: again");
  EXPECT_EQ(count("initialize"), 2);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SessionLossTest, ::testing::Values("404", "400"));

// The server also drops the renewed session, so the repetition fails as well. The client must give
// up after that one renewal, or it would go on opening sessions forever; hence two initialize
// messages and an error.
TEST_F(HttpClientTest, ASecondLossIsReportedAndTheServerNotShownRunning) {
  HttpServerProcess server(dir.path(), log(), {"--forget-sessions", "--session-error", "400"});
  Client c(config(server));
  auto tools = c.Tools(Context(), 10s);
  ASSERT_FALSE(tools);
  EXPECT_NE(tools.error().message().find("session expired again"), std::string::npos)
      << tools.error().message();
  EXPECT_EQ(count("initialize"), 2);
  EXPECT_NE(c.Info().state, State::kRunning);
}

TEST_F(HttpClientTest, EventStreamChangesToolsAnswersRequestsAndResumes) {
  HttpServerProcess server(dir.path(), log());
  Client c(config(server));
  ASSERT_TRUE(c.Tools(Context(), 10s));
  // The GET opens the stream on which the server sends its own messages. It is made in the
  // background, so the test waits for it before asking the server to announce anything.
  ASSERT_TRUE(waitFor([](const Json& m) { return m["http"] == "GET"; }, true));
  EXPECT_EQ(c.Call(Context(), "announce", Json::object(), 5s).text, "announced");
  // The server's request on the stream gets the answer a stdio server gets.
  ASSERT_TRUE(waitFor([](const Json& m) { return m.value("id", Json()) == "srv-1"; }));
  for (const auto& m : received())
    if (m.value("id", Json()) == "srv-1") {
      // This code is JSON-RPC's "method not found".
      EXPECT_EQ(m["error"]["code"], -32601);
    }
  // The list change is taken up by the next listing.
  std::vector<Tool> tools;
  // The change notice travels on the stream, apart from the answer to the call, so the first
  // listings may still show ten tools. Polling ends at eleven or after 10 s, when the assertion
  // below fails.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline && tools.size() != 11;
       std::this_thread::sleep_for(20ms)) {
    auto t = c.Tools(Context(), 5s);
    ASSERT_TRUE(t);
    tools = *t;
  }
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools.back().name, "extra");
  // The server ended its stream: it is resumed from the last event.
  ASSERT_TRUE(waitFor(
      [](const Json& m) {
        // The default Json() is null, so a GET that resumes nothing does not match; only one that
        // names an earlier event does.
        return m["http"] == "GET" && m.value("last_event_id", Json()).is_string();
      },
      true));
  std::string session;
  for (const auto& m : received(true)) {
    if (m["http"] != "GET") continue;
    // The first GET fixes the session, which the event id and the final DELETE are then compared
    // with.
    if (session.empty()) session = m["session"];
    if (m["last_event_id"].is_string()) {
      EXPECT_EQ(m["last_event_id"], session + "-3");
    }
  }
  // Stop ends the stream and the session.
  c.Stop();
  EXPECT_TRUE(waitFor(
      [&](const Json& m) { return m["http"] == "DELETE" && m["session"] == session; }, true));
}

// The shutdown path ends every session on its server.
TEST_F(HttpClientTest, StopAllEndsTheSessions) {
  HttpServerProcess server(dir.path(), log());
  Config cfg;
  cfg.servers.push_back(config(server));
  Registry reg(std::move(cfg));
  ASSERT_EQ(reg.ToolsFor(Context(), {"remote"}, {}, 10s).definitions.size(), 10u);
  ASSERT_TRUE(waitFor([](const Json& m) { return m["http"] == "GET"; }, true));
  // The wait above proved that at least one note exists, so index 0 is valid.
  std::string session = received(true)[0]["session"];
  auto t0 = std::chrono::steady_clock::now();
  reg.StopAll();
  // Shutdown must not sit out the event stream or a long request limit, so it has to finish within
  // 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(waitFor(
      [&](const Json& m) { return m["http"] == "DELETE" && m["session"] == session; }, true));
  EXPECT_EQ(reg.Servers()[0].state, State::kStopped);
}

TEST_F(HttpClientTest, ProgressReachesTheCaller) {
  HttpServerProcess server(dir.path(), log());
  Client c(config(server));
  std::vector<std::string> seen;
  Mutex mu;
  // The callback may run on another thread than the test, so the list is guarded both here and
  // when it is read after the call.
  auto r = c.Call(Context(), "progress", Json::object(), 5s, [&](const Progress& p) {
    MutexLock lock(mu);
    seen.push_back(ProgressText(p));
  });
  EXPECT_EQ(r.text, "done");
  MutexLock lock(mu);
  // A burst is thinned to its first and last step.
  EXPECT_EQ(seen, (std::vector<std::string>{"1/3", "3/3"}));
  auto calls = received();
  std::erase_if(calls, [](const Json& m) { return m.value("method", "") != "tools/call"; });
  ASSERT_EQ(calls.size(), 1u);
  // The server can report progress only for a request that carries a token in _meta, so passing a
  // callback must add one.
  EXPECT_TRUE(calls[0]["params"]["_meta"]["progressToken"].is_string());
}

// The protocol forbids a client to cancel initialize, so a timeout there has to stay silent,
// unlike the one for tool calls above.
TEST_F(HttpClientTest, InitializeIsNeverCancelledAndOnlyKnownVersionsAreTaken) {
  {
    HttpServerProcess server(dir.path(), log(), {"--slow-first-init", "1"});
    // Works on the bare connection instead of a Client, so that the test can choose the 200 ms
    // limit for initialize itself.
    auto conn = Connect(config(server));
    ASSERT_TRUE(conn) << conn.error().message();
    auto init = (*conn)->Request("initialize", InitializeParams(), Context(), 200ms);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().kind, RequestError::Kind::kTimeout);
    // A cancellation would have been sent before the request returned.
    EXPECT_EQ(count("initialize"), 1);
    EXPECT_EQ(count("notifications/cancelled"), 0);
    (*conn)->Close();
  }
  HttpServerProcess old(dir.path(), log(), {"--protocol-version", "1999-01-01"});
  Client c(config(old));
  auto tools = c.Tools(Context(), 10s);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(),
            "initialize: the server speaks protocol version \"1999-01-01\", which this client "
            "does not support");
}

TEST_F(HttpClientTest, LostServer) {
  // Held by pointer so that the server can be destroyed in the middle of the test while the client
  // lives on.
  auto server = std::make_unique<HttpServerProcess>(dir.path(), log());
  Client c(config(*server));
  ASSERT_TRUE(c.Tools(Context(), 10s));
  std::string url = server->url();
  server.reset();  // the server goes away
  auto r = c.Call(Context(), "echo", Json{{"text", "x"}}, 5s);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kUnavailable);
  // Only the prefix is compared, because the reason in parentheses depends on the system.
  EXPECT_EQ(r.text.rfind("cannot reach the server (", 0), 0u) << r.text;
  EXPECT_EQ(c.Info().state, State::kExited);
}

// A 404 counts as a lost session only if there was one. A 400 needs a body about a missing or
// invalid session id: the bare word "session" is not enough, yet a demand for the header counts
// even without a session. Other statuses, such as 500 with "unknown session", do not count.
TEST(SessionLostTest, ReadsTheAnswer) {
  struct Case {
    long status;
    const char* body;
    bool hadSession;
    bool lost;
  };
  for (const auto& c : std::initializer_list<Case>{
           {404, "", true, true},
           {404, "not here", false, false},  // no session yet: a wrong URL
           {400, R"({"error":{"message":"Bad Request: No valid session ID provided"}})", true,
            true},
           {400, "Invalid or missing session ID", true, true},
           {400, "Bad Request: Mcp-Session-Id header is required", false, true},
           {400, "Parse error", true, false},
           {400, "session", true, false},
           {500, "unknown session", true, false},
           {200, "", true, false}}) {
    // The loop has no case names, so the status and body are printed to identify the failing row.
    EXPECT_EQ(SessionLost(c.status, c.body, c.hadSession), c.lost) << c.status << " " << c.body;
  }
}

TEST(ExpandEnvTest, NamesVariables) {
  ::setenv("ORVANTA_TEST_A", "alpha", 1);
  ::unsetenv("ORVANTA_TEST_UNSET");
  EXPECT_EQ(ExpandEnv("Bearer ${ORVANTA_TEST_A}"), "Bearer alpha");
  // An unset variable expands to nothing, leaving "x" and "alpha".
  EXPECT_EQ(ExpandEnv("${ORVANTA_TEST_UNSET}x${ORVANTA_TEST_A}"), "xalpha");
  EXPECT_EQ(ExpandEnv("no ${ unclosed"), "no ${ unclosed");
  // Only the braced form is expanded: $NAME stays as written, while the empty name in ${} yields
  // nothing.
  EXPECT_EQ(ExpandEnv("$ORVANTA_TEST_A ${}"), "$ORVANTA_TEST_A ");
}

}  // namespace
}  // namespace orv::mcp
