// The client over Streamable HTTP against the scripted test server in its
// --http mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/spawn.h"
#include "mcp/client.h"
#include "mcp/http_connection.h"
#include "support/test_support.h"

namespace orv::mcp {
namespace {

using namespace std::chrono_literals;

// The test server on a free port; killed with the fixture.
class HttpServerProcess {
 public:
  // Each instance asks for its own port file, since the shared counter gives port-1, then port-2,
  // so two servers in one directory cannot read each other's port.
  HttpServerProcess(const std::filesystem::path& dir, const std::filesystem::path& log) {
    auto portFile = dir / ("port-" + std::to_string(++count_));
    SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(ORVANTA_SOURCE_DIR) + "/tests/e2e/mcp_server.py",
              "--http", portFile.string(), "--log", log.string()};
    auto child = StartPiped(o);
    EXPECT_TRUE(child) << child.error().message();
    child_ = *child;
    // The port is known only once the server has written the file, so this polls every 20 ms for
    // up to 10 s. If the file never appears, port_ stays 0 and the check after the loop reports
    // it.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (auto text = ReadFile(portFile)) {
        port_ = std::stoi(*text);
        break;
      }
    }
    EXPECT_GT(port_, 0);
  }
  ~HttpServerProcess() {
    // The signal goes to the whole process group, so children the script may have started end with
    // it. The three pipe ends belong to this object and are closed last.
    SignalGroup(child_.pid, SIGKILL);
    (void)WaitChildFor(child_.pid, 0ms);
    for (int fd : {child_.stdin_fd, child_.stdout_fd, child_.stderr_fd}) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int port() const { return port_; }

 private:
  // Shared by all instances in the process, which is what keeps the port file names apart.
  static inline int count_ = 0;
  PipedChild child_;
  int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
 protected:
  ServerConfig config(const HttpServerProcess& p) {
    ServerConfig c;
    c.name = "remote";
    c.url = p.url();
    // The header holds a placeholder, not the token. The client fills it in from the environment,
    // so a test that checks the header must set the variable before connecting.
    c.headers = {{"Authorization", "Bearer ${ORVANTA_TEST_MCP_TOKEN}"}};
    return c;
  }
  std::filesystem::path log() const { return dir.path() / "log.jsonl"; }
  // Reads the log from its start on each call, so the result holds what the server has logged so
  // far, in order. A log that does not exist yet gives an empty vector.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Polls because a notification has no answer to wait for: the call that caused it may return
  // before the server has logged it. Gives false after 10 s without a match.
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
  EXPECT_EQ(tools->size(), 8u);

  auto msgs = received();
  // Stops the test here when messages are missing, since the lines below index entries 0 to 2.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  // The server hands out the session id in its answer to initialize, so the first message cannot
  // carry one.
  EXPECT_FALSE(msgs[0]["_headers"].contains("mcp-session-id"));
  EXPECT_EQ(msgs[0]["_headers"]["authorization"], "Bearer t0ken");
  EXPECT_EQ(msgs[0]["_headers"]["accept"], "application/json, text/event-stream");
  // Later messages carry the session and the negotiated version.
  EXPECT_EQ(msgs[1]["method"], "notifications/initialized");
  // A missing header reads as "" through the default and fails the check instead of throwing.
  EXPECT_FALSE(msgs[1]["_headers"].value("mcp-session-id", "").empty());
  EXPECT_EQ(msgs[2]["_headers"]["mcp-protocol-version"], kProtocolVersion);

  EXPECT_EQ(c.Call(Context(), "echo", Json{{"text", "über HTTP"}}, 10s).text, "echo: über HTTP");
  auto junk = c.Call(Context(), "junk", Json::object(), 10s);
  EXPECT_EQ(junk.kind, CallOutcome::Kind::kOk);
  EXPECT_EQ(junk.text, "after junk");
  // The two failures stay distinct: a JSON-RPC error gives kRpcError with the error's message as
  // text, while a tool that ran and failed gives kToolError.
  auto err = c.Call(Context(), "rpc_error", Json::object(), 10s);
  EXPECT_EQ(err.kind, CallOutcome::Kind::kRpcError);
  EXPECT_EQ(err.text, "backend unavailable");
  EXPECT_EQ(c.Call(Context(), "fail", Json::object(), 10s).kind, CallOutcome::Kind::kToolError);
  EXPECT_EQ(c.Info().transport, "http");
  // For the http transport the command field reports the URL.
  EXPECT_EQ(c.Info().command, server.url());
}

TEST_F(HttpClientTest, TimeoutAndCancelSendCancelledConcurrent) {
  HttpServerProcess server(dir.path(), log());
  Client c(config(server));
  // The tool sleeps 30 s against a limit of 300 ms, so the client has to give up first and then
  // tell the server.
  auto r = c.Call(Context(), "slow", Json{{"seconds", 30}}, 300ms);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kTimeout) << r.text;
  ASSERT_TRUE(waitReceived("notifications/cancelled"));

  auto [ctx, cancel] = Context::WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // A timeout of 0 means no limit: the call must outlast the 200 ms before the cancel and end as
  // kCancelled, not as kTimeout.
  auto r2 = c.Call(ctx, "slow", Json{{"seconds", 60}}, 0ms);
  canceller.join();
  EXPECT_EQ(r2.kind, CallOutcome::Kind::kCancelled);
  // Well below the tool's 60 s, so the call ended through the cancel and not through an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(c.Call(Context(), "echo", Json{{"text", "still"}}, 10s).text, "echo: still");
}

TEST_F(HttpClientTest, ExpiredSessionConnectsAgainOnNextUse) {
  HttpServerProcess server(dir.path(), log());
  Client c(config(server));
  ASSERT_TRUE(c.Tools(Context(), 10s));
  // Entry 1 is the first message after initialize, and so the first to carry the session id.
  std::string session = received()[1]["_headers"]["mcp-session-id"];
  // The server forgets the session.
  SpawnOptions del;
  // A separate process sends the DELETE, so the client still believes its session is alive.
  del.argv = {"/usr/bin/python3", "-c",
              "import sys, urllib.request as u; u.urlopen(u.Request(sys.argv[1], method='DELETE', "
              "headers={'Mcp-Session-Id': sys.argv[2]}))",
              server.url(), session};
  auto run = Spawn(del);
  ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error().message());

  // The call that discovers the loss fails and is not repeated by the client; the next call opens
  // a new session.
  auto r = c.Call(Context(), "echo", Json{{"text", "x"}}, 5s);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kUnavailable);
  EXPECT_EQ(r.text, "cannot reach the server (session expired)");
  EXPECT_EQ(c.Call(Context(), "echo", Json{{"text", "again"}}, 5s).text, "echo: again");
  // Adds 1 per initialize message: one from the first connect and one from the connect after the
  // expiry.
  int inits = 0;
  for (const auto& m : received()) inits += m.value("method", "") == "initialize";
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(c.Info().starts, 2);
}

TEST_F(HttpClientTest, LostServer) {
  // Held by pointer so that the server can be destroyed in the middle of the test, while the
  // client lives on.
  auto server = std::make_unique<HttpServerProcess>(dir.path(), log());
  Client c(config(*server));
  ASSERT_TRUE(c.Tools(Context(), 10s));
  std::string url = server->url();
  server.reset();  // the server goes away
  auto r = c.Call(Context(), "echo", Json{{"text", "x"}}, 5s);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kUnavailable);
  // rfind with position 0 is a prefix test; the reason inside the parentheses is left open.
  EXPECT_EQ(r.text.rfind("cannot reach the server (", 0), 0u) << r.text;
  EXPECT_EQ(c.Info().state, State::kExited);
}

TEST(ExpandEnvTest, NamesVariables) {
  ::setenv("ORVANTA_TEST_A", "alpha", 1);
  ::unsetenv("ORVANTA_TEST_UNSET");
  EXPECT_EQ(ExpandEnv("Bearer ${ORVANTA_TEST_A}"), "Bearer alpha");
  // An unset variable expands to nothing: "" + "x" + "alpha" gives "xalpha".
  EXPECT_EQ(ExpandEnv("${ORVANTA_TEST_UNSET}x${ORVANTA_TEST_A}"), "xalpha");
  EXPECT_EQ(ExpandEnv("no ${ unclosed"), "no ${ unclosed");
  // Only the braced form is expanded. The bare name stays as it is, and the empty name in ${}
  // gives nothing, which leaves the trailing blank.
  EXPECT_EQ(ExpandEnv("$ORVANTA_TEST_A ${}"), "$ORVANTA_TEST_A ");
}

}  // namespace
}  // namespace orv::mcp
