// The client against the scripted test server (tests/e2e/mcp_server.py) as a
// real child process.
#include "mcp/client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/spawn.h"
#include "base/text.h"
#include "mcp/registry.h"
#include "support/test_support.h"

namespace orv::mcp {
namespace {

using namespace std::chrono_literals;

// Runs each test with its own scratch directory, where the server leaves its log of messages and
// its record of starts. The tests check the client against these files, so they see what really
// reached the server and not just what the client reports.
class ClientTest : public ::testing::Test {
 protected:
  // `extra` goes after the common options and switches on special behaviour of the server for one
  // test.
  ServerConfig config(std::vector<std::string> extra = {}) {
    ServerConfig c;
    c.name = "demo";
    c.command = "/usr/bin/python3";
    c.args = {std::string(ORVANTA_SOURCE_DIR) + "/tests/e2e/mcp_server.py", "--log", log().string(),
              "--starts", starts().string()};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    return c;
  }
  std::filesystem::path log() const { return dir.path() / "log.jsonl"; }
  std::filesystem::path starts() const { return dir.path() / "starts"; }
  // The messages the server received, one JSON object per line.
  std::vector<Json> received() const {
    // A log that doesn't exist yet can't be opened, so getline fails at once and the list is
    // empty.
    std::vector<Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Polls the log every 20 ms for up to 10 s, because a message the client has sent may not be
  // logged yet when the call returns. Returns false when the time runs out; the caller decides
  // whether that fails the test.
  bool waitReceived(const std::string& method) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      for (const auto& m : received())
        if (m.value("method", "") == method) return true;
    }
    return false;
  }
  int startCount() const {
    auto text = ReadFile(starts());
    // Trim removes the last newline, which could otherwise add an empty entry to the count. A file
    // that can't be read counts as no starts.
    return text ? static_cast<int>(Split(Trim(*text), "\n").size()) : 0;
  }

  // Clients and registries are locals of the test bodies, so they are destroyed before this
  // directory is.
  test::ScratchDir dir;
};

TEST_F(ClientTest, HandshakeThenEveryPageOfTools) {
  // Ten tools at three per page need four list requests: the first without a cursor, then "3", "6"
  // and "9". The client must follow the cursors until none is left and keep the tools in order.
  Client c(config({"--page-size", "3"}));
  auto tools = c.Tools(Context(), 10s);
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "slow", "junk", "big",
                                             "rpc_error", "die", "progress", "announce"}));
  auto msgs = received();
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[0]["method"], "initialize");
  EXPECT_EQ(msgs[0]["params"]["protocolVersion"], kProtocolVersion);
  EXPECT_EQ(msgs[0]["params"]["clientInfo"]["name"], "orvanta");
  EXPECT_EQ(msgs[1]["method"], "notifications/initialized");
  // In JSON-RPC a message without an id is a notification, which gets no answer.
  EXPECT_FALSE(msgs[1].contains("id"));
  EXPECT_EQ(msgs[2]["method"], "tools/list");
  // The first page is asked for with no params member at all, not with an empty one.
  EXPECT_FALSE(msgs[2].contains("params"));
  EXPECT_EQ(msgs[3]["params"]["cursor"], "3");
  EXPECT_EQ(msgs[4]["params"]["cursor"], "6");
  EXPECT_EQ(c.Info().state, State::kRunning);
  EXPECT_EQ(c.Info().starts, 1);
}

// `name` also becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct CallCase {
  const char* name;
  std::string tool;
  std::string args;
  CallOutcome::Kind kind;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CallCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// ClientTest already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class CallTest : public ClientTest, public ::testing::WithParamInterface<CallCase> {};

// Call is the first use of the client here, so it must start the server and do the handshake by
// itself.
TEST_P(CallTest, Outcome) {
  Client c(config());
  auto r = c.Call(Context(), GetParam().tool, Json::parse(GetParam().args), 10s);
  EXPECT_EQ(r.kind, GetParam().kind) << r.text;
  EXPECT_EQ(r.text, GetParam().text);
}

// A tool that ran and reported failure gives kToolError, while an error answer to the request
// itself, as for an unknown tool, gives kRpcError. Several text parts are joined with newlines:
// adding 2 and 3 gives "sum\n5".
INSTANTIATE_TEST_SUITE_P(
    Cases, CallTest,
    ::testing::Values(
        CallCase{"Text", "echo", R"({"text":"你好"})", CallOutcome::Kind::kOk, "echo: 你好"},
        CallCase{"TextsJoined", "add", R"({"a":2,"b":3})", CallOutcome::Kind::kOk, "sum\n5"},
        CallCase{"ToolError", "fail", R"({"reason":"disk full"})", CallOutcome::Kind::kToolError,
                 "failed: disk full"},
        // Junk lines, a notification and an answer to no request come first.
        CallCase{"JunkBeforeAnswer", "junk", "{}", CallOutcome::Kind::kOk, "after junk"},
        CallCase{"RpcError", "rpc_error", "{}", CallOutcome::Kind::kRpcError,
                 "backend unavailable"},
        CallCase{"UnknownTool", "nope", "{}", CallOutcome::Kind::kRpcError, "unknown tool: nope"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, InitializeIsNeverCancelled) {
  // Works on the bare connection, not on Client, so that the test itself can send initialize and
  // choose its short timeout. The handshake must time out while ping is still answered.
  auto conn = Connect(config({"--no-init"}));
  ASSERT_TRUE(conn) << conn.error().message();
  auto init = (*conn)->Request("initialize", InitializeParams(), Context(), 200ms);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().kind, RequestError::Kind::kTimeout);
  // The server reads in order: once it answered the ping, it saw all before.
  ASSERT_TRUE((*conn)->Request("ping", Json(), Context(), 10s));
  for (const auto& m : received()) EXPECT_NE(m.value("method", ""), "notifications/cancelled");
  (*conn)->Close();
}

TEST_F(ClientTest, TimeoutSendsCancelledAndTheServerStaysUsable) {
  Client c(config());
  auto t0 = std::chrono::steady_clock::now();
  // The tool would run for 30 s. A timeout at 300 ms, with the whole call under 5 s, shows that
  // the client gives up without waiting for the tool.
  auto r = c.Call(Context(), "slow", Json::parse(R"({"seconds":30})"), 300ms);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(waitReceived("notifications/cancelled"));
  // The id comes from the server's log, as the client doesn't expose it. If no tools/call was
  // logged, -1 stays and the comparison below fails.
  int64_t callId = -1;
  for (const auto& m : received())
    if (m.value("method", "") == "tools/call") callId = m["id"].get<int64_t>();
  for (const auto& m : received()) {
    if (m.value("method", "") == "notifications/cancelled") {
      EXPECT_EQ(m["params"]["requestId"], callId);
    }
  }
  EXPECT_EQ(c.Call(Context(), "echo", Json::parse(R"({"text":"x"})"), 10s).text, "echo: x");
  // Still one start: the call after the timeout was answered by the same process and not by a new
  // one.
  EXPECT_EQ(startCount(), 1);
}

TEST_F(ClientTest, CancelStopsWaitingConcurrent) {
  Client c(config());
  // Starts the server and finishes the handshake first, so the time measured below covers only the
  // call and its cancellation.
  ASSERT_TRUE(c.Tools(Context(), 10s));
  auto [ctx, cancel] = Context::WithCancel();
  // Waits until the server has logged the call, so the cancel hits a request in flight. The wait's
  // result is ignored on purpose: cancel runs even if the wait gives up, so the join below can't
  // hang. The init capture copies `cancel` because a C++17 lambda can't capture a structured
  // binding by name.
  std::thread canceller([&, cancel = cancel] {
    waitReceived("tools/call");
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // With a timeout of 0 ms the call must not end as kTimeout; only the cancellation ends it before
  // the 60 s are over.
  auto r = c.Call(ctx, "slow", Json::parse(R"({"seconds":60})"), 0ms);
  canceller.join();
  EXPECT_EQ(r.kind, CallOutcome::Kind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(waitReceived("notifications/cancelled"));
}

TEST_F(ClientTest, DeathMidCallThenRestartOnNextUseConcurrent) {
  Client c(config());
  auto r = c.Call(Context(), "die", Json::object(), 10s);
  EXPECT_EQ(r.kind, CallOutcome::Kind::kUnavailable);
  EXPECT_EQ(r.text, "the server ended (exit status 3)");
  // The death alone doesn't bring the server back; the state stays kExited until the next call
  // starts a new process.
  EXPECT_EQ(c.Info().state, State::kExited);
  EXPECT_EQ(c.Call(Context(), "echo", Json::parse(R"({"text":"again"})"), 10s).text, "echo: again");
  EXPECT_EQ(startCount(), 2);
  EXPECT_EQ(c.Info().starts, 2);
}

TEST_F(ClientTest, ParallelCallsShareOneServerConcurrent) {
  Client c(config());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing is reallocated.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread sends its own number, so an answer handed to the wrong caller shows up as a
      // mismatch.
      got[i] = c.Call(Context(), "echo", Json{{"text", std::to_string(i)}}, 10s).text;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "echo: " + std::to_string(i));
  EXPECT_EQ(startCount(), 1);
}

TEST_F(ClientTest, FirstUseFromManyThreadsStartsOneServerConcurrent) {
  Client c(config());
  std::vector<std::thread> threads;
  std::vector<size_t> counts(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto tools = c.Tools(Context(), 10s);
      // A failed listing is stored as 0, so the check against 10 after the joins catches it
      // without assertions inside the threads.
      counts[i] = tools ? tools->size() : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t n : counts) EXPECT_EQ(n, 10u);
  EXPECT_EQ(startCount(), 1);
}

TEST_F(ClientTest, CommandThatCannotStart) {
  // Here the program can't be executed at all, which must end in kFailed with the system's reason
  // in the message.
  ServerConfig cfg;
  cfg.name = "missing";
  cfg.command = "/nonexistent/mcp-server";
  Client c(cfg);
  auto tools = c.Tools(Context(), 5s);
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().message(), "exec \"/nonexistent/mcp-server\": No such file or directory");
  EXPECT_EQ(c.Info().state, State::kFailed);

  // This command does start but quits before it answers, so the error names the step that was
  // under way, initialize, and the exit status.
  ServerConfig quits = cfg;
  quits.command = "/bin/sh";
  quits.args = {"-c", "echo broken >&2; exit 4"};
  Client q(quits);
  auto t2 = q.Tools(Context(), 5s);
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error().message(), "initialize: the server ended (exit status 4)");
}

TEST_F(ClientTest, StopEndsTheProcessAndNextUseStartsIt) {
  Client c(config());
  ASSERT_TRUE(c.Tools(Context(), 10s));
  int pid = c.Info().pid;
  // Guards the kill below: a pid of 0 or less addresses process groups, not one process.
  ASSERT_GT(pid, 0);
  c.Stop();
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists, so
  // this fails unless Stop also waited for the child.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
  EXPECT_EQ(c.Info().state, State::kStopped);
  ASSERT_TRUE(c.Tools(Context(), 10s));
  EXPECT_EQ(startCount(), 2);
}

TEST_F(ClientTest, RegistryNamesToolsPerAgentAndCallsThem) {
  Config cfg;
  cfg.servers.push_back(config());
  ServerConfig second = config();
  // Both entries run the same script, so only the name tells their tools apart.
  second.name = "demo2";
  cfg.servers.push_back(second);
  Registry reg(std::move(cfg));
  llm::ToolDefinition skillTool;
  skillTool.function.name = "skill_web_search";
  // The order of the agent's list decides the order of the tools. "unknown" is skipped and the
  // second "demo2" ignored, leaving 10 + 10 definitions: demo2's from index 0 and demo's from
  // index 10. The skill tool passed in isn't repeated in the result.
  auto set = reg.ToolsFor(Context(), {"demo2", "unknown", "demo", "demo2"}, {skillTool}, 10s);
  ASSERT_EQ(set.definitions.size(), 20u);
  EXPECT_EQ(set.definitions[0].function.name, "mcp_demo2_echo");
  EXPECT_EQ(set.definitions[10].function.name, "mcp_demo_echo");
  EXPECT_EQ(set.definitions[0].function.description, "Echoes the text back.");
  EXPECT_EQ(Json::parse(set.definitions[0].function.parameters)["required"], Json::array({"text"}));
  auto r = reg.Call(Context(), set, "mcp_demo_echo", Json{{"text", "via registry"}}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "echo: via registry");
  // A name that belongs to no MCP tool gives an empty result and not an error outcome, so the
  // caller can tell that the call isn't the registry's.
  EXPECT_FALSE(reg.Call(Context(), set, "skill_web_search", Json::object(), 10s));
  EXPECT_EQ(reg.ToolsFor(Context(), {}, {}, 10s).definitions.size(), 0u);
}

TEST_F(ClientTest, ProgressOverStdioReachesTheCaller) {
  Client c(config());
  Mutex mu;
  std::vector<std::string> seen;
  // The lock lets the callback run on a thread other than the one waiting in Call.
  auto r = c.Call(Context(), "progress", Json::object(), 10s, [&](const Progress& p) {
    MutexLock lock(mu);
    seen.push_back(ProgressText(p));
  });
  EXPECT_EQ(r.text, "done");
  MutexLock lock(mu);
  // A burst is thinned to its first and last step.
  EXPECT_EQ(seen, (std::vector<std::string>{"1/3", "3/3"}));
}

TEST_F(ClientTest, ServerWithResourcesGivesAToolToReadThem) {
  Config cfg;
  cfg.servers.push_back(config({"--resources"}));
  Registry reg(std::move(cfg));
  auto set = reg.ToolsFor(Context(), {"demo"}, {}, 10s);
  // The ten normal tools plus one for reading resources, which comes last.
  ASSERT_EQ(set.definitions.size(), 11u);
  const auto& read = set.definitions.back();
  EXPECT_EQ(read.function.name, "mcp_demo_read_resource");
  EXPECT_EQ(Json::parse(read.function.parameters)["required"], Json::array({"uri"}));
  auto r =
      reg.Call(Context(), set, "mcp_demo_read_resource", Json{{"uri", "test://greeting"}}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, CallOutcome::Kind::kOk);
  EXPECT_EQ(r->text, "[resource test://greeting text/plain]\nhello resource");
  auto missing =
      reg.Call(Context(), set, "mcp_demo_read_resource", Json{{"uri", "test://none"}}, 10s);
  // An unknown URI is refused by the server and gives kRpcError; leaving out the required uri, as
  // in the next check, gives kToolError.
  EXPECT_EQ(missing->kind, CallOutcome::Kind::kRpcError);
  EXPECT_EQ(reg.Call(Context(), set, "mcp_demo_read_resource", Json::object(), 10s)->kind,
            CallOutcome::Kind::kToolError);
}

// Servers that ignore EOF and SIGTERM are stopped together, within two
// seconds in all.
TEST_F(ClientTest, RegistryStopAllIsBoundedConcurrent) {
  Config cfg;
  for (const char* name : {"one", "two", "three"}) {
    ServerConfig c = config({"--ignore-eof"});
    c.name = name;
    cfg.servers.push_back(c);
  }
  Registry reg(std::move(cfg));
  auto set = reg.ToolsFor(Context(), {"one", "two", "three"}, {}, 10s);
  // All three servers must be up, with ten tools each, or stopping them would prove nothing.
  ASSERT_EQ(set.definitions.size(), 30u);
  std::vector<int> pids;
  // Noted before StopAll, while the servers are still running and their pids can be read.
  for (const auto& info : reg.Servers()) pids.push_back(info.pid);
  auto start = std::chrono::steady_clock::now();
  reg.StopAll();
  auto took = std::chrono::steady_clock::now() - start;
  // Waits done one after another would add up over the three servers, so this bound holds only if
  // they overlap. It leaves some slack for a busy machine.
  EXPECT_LT(took, 2500ms);
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

TEST(RetryDelayTest, DoublesToFiveMinutes) {
  // The delay is 10 s doubled for each further failure: the fifth gives 10 * 16 = 160, the sixth
  // would give 320 and is capped at 300. The row with 1000 checks that so many doublings don't
  // overflow.
  std::pair<int, int> cases[] = {{1, 10},  {2, 20},  {3, 40},    {5, 160},
                                 {6, 300}, {7, 300}, {1000, 300}};
  for (auto [failures, seconds] : cases)
    EXPECT_EQ(RetryDelay(failures).count(), seconds) << failures;
}

// Shutdown as the server does it: every child's group, then the registry.
// A server that ignores EOF and SIGTERM, its child in its group that ignores
// SIGTERM too, and its child in a session of its own all end.
TEST_F(ClientTest, ShutdownEndsEveryDescendant) {
  Config cfg;
  // The two paths are files from which the test later reads the pids of the server's own children.
  cfg.servers.push_back(config({"--ignore-eof", "--grandchild", (dir.path() / "away").string(),
                                "--group-child", (dir.path() / "group").string()}));
  Registry reg(std::move(cfg));
  ASSERT_EQ(reg.ToolsFor(Context(), {"demo"}, {}, 10s).definitions.size(), 10u);
  // The registry knows only the pid of the server itself; the other two can come only from the
  // files.
  std::vector<int> pids = {reg.Servers()[0].pid};
  for (const char* name : {"away", "group"}) {
    auto text = ReadFile(dir.path() / name);
    // Waits up to 500 * 10 ms = 5 s for each file. The trailing newline shows that the number is
    // complete; without that check a half-written pid could be parsed as a different one.
    for (int i = 0; i < 500 && !(text && text->ends_with("\n")); ++i) {
      std::this_thread::sleep_for(10ms);
      text = ReadFile(dir.path() / name);
    }
    ASSERT_TRUE(text && text->ends_with("\n")) << name;
    pids.push_back(std::stoi(*text));
  }
  auto start = std::chrono::steady_clock::now();
  // Runs before StopAll, in the same order as a real shutdown, so the registry then has to cope
  // with a server that may already be gone.
  TerminateAllChildren(1500ms);
  reg.StopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

}  // namespace
}  // namespace orv::mcp
