// The relay end to end: a fake model streams N fragments to the built server
// (build/orvanta, started as a child process), which streams them to K
// WebSocket clients of one room. The clock runs from the user_message to the
// last client's closing event; every client must receive all N fragments
// (fragments queued behind a busy socket arrive joined, so clients count the
// fragments inside the text).
//
// Counters: frag/s per client, the server's RSS when idle and its peak
// (VmHWM). Run: build/bench/relay_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http/client_for_tests.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "base/json.h"

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;
constexpr const char* kFragment = "f ";  // every fragment; clients count them

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// kB of a "VmRSS:"/"VmHWM:" line of /proc/<pid>/status.
double StatusMiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

// An OpenAI-compatible streaming model: role chunk, N fragments, finish
// chunk, [DONE]. The memory prompts get "SKIP". The fragment count comes
// from the path: /n/<N>/v1/chat/completions.
class FakeModel {
 public:
  FakeModel() {
    router_.Handle("POST", "/n/:n/v1/chat/completions", [](const http::Request& req) {
      int n = std::atoi(req.Param("n").c_str());
      auto body = ParseJson(req.body);
      std::string last;
      if (body && body->contains("messages") && !(*body)["messages"].empty()) {
        const auto& m = (*body)["messages"].back();
        if (m.contains("content") && m["content"].is_string()) last = m["content"];
      }
      bool skip = last.rfind("基于这个任务", 0) == 0;
      std::string out;
      auto chunk = [&out](const std::string& delta, const char* finish) {
        out +=
            R"(data: {"id":"c","object":"chat.completion.chunk","model":"fake","choices":[{"index":0,"delta":)";
        out += delta;
        out += ",\"finish_reason\":";
        out += finish;
        out += "}]}\n\n";
      };
      chunk(R"({"role":"assistant","content":""})", "null");
      std::string frag = std::string(R"({"content":")") + (skip ? "SKIP" : kFragment) + "\"}";
      for (int i = 0; i < (skip ? 1 : n); ++i) chunk(frag, "null");
      chunk("{}", "\"stop\"");
      out += "data: [DONE]\n\n";
      http::Response r;
      r.content_type = "text/event-stream";
      r.body = std::move(out);
      return r;
    });
    server_ = std::make_unique<http::Server>(router_, http::ServerOptions{});
    port_ = server_->Listen("127.0.0.1:0").value();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeModel() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// The built server in a scratch tree, with one room "bench" whose master
// streams N fragments per message.
class RelayServer {
 public:
  RelayServer(int model_port, int n) {
    dir_ = fs::temp_directory_path() /
           ("orvanta-relay-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::remove_all(dir_);
    std::string base =
        "http://127.0.0.1:" + std::to_string(model_port) + "/n/" + std::to_string(n) + "/v1";
    WriteText(dir_ / "data/agents/boss/AGENT.md",
              "---\nname: boss\nprovider: openai\nbase_url: " + base +
                  "\nmodel: fake\n---\nYou are the master.\n");
    WriteText(dir_ / "data/rooms/bench/room.md",
              "---\nname: bench\ntype: project\nmaster: boss\n---\n");
    for (const char* d : {"data/skills", "data/users", "data/teams", "cwd", "tmp"})
      fs::create_directories(dir_ / d);
    port_ = FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("ORVANTA_AUTH=")) env.emplace_back(*e);
    auto d = [&](const char* p) { return (dir_ / p).string(); };
    env.push_back("AGENTS_DIR=" + d("data/agents"));
    env.push_back("SKILLS_DIR=" + d("data/skills"));
    env.push_back("ROOMS_DIR=" + d("data/rooms"));
    env.push_back("USERS_DIR=" + d("data/users"));
    env.push_back("TEAMS_DIR=" + d("data/teams"));
    env.push_back("DB_PATH=" + d("data/orvanta.db"));
    env.push_back("TMPDIR=" + d("tmp"));
    env.push_back("ADDR=127.0.0.1:" + std::to_string(port_));
    // Loopback only: the clients measure the relay, without the access token.
    env.push_back("ORVANTA_AUTH=none");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = std::string(ORVANTA_BINARY_DIR) + "/orvanta";
    std::string cwd = d("cwd");
    std::vector<char*> argv = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string log = d("server.log");
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ok_ = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; ok_ && i < 500; ++i) {
      http::HttpTestClient c;
      if (c.Connect("127.0.0.1", port_) && c.Do("GET", "/api/rooms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        idle_mib_ = StatusMiB(pid_, "VmRSS:");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ok_ = false;
  }
  ~RelayServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  double idle_mib() const { return idle_mib_; }
  double peak_mib() const { return StatusMiB(pid_, "VmHWM:"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ok_ = false;
  double idle_mib_ = 0;
};

// Reads until the closing event of boss; returns the fragments counted, or
// -1 when the connection failed.
int64_t ReadReply(http::WsTestClient& c) {
  int64_t frags = 0;
  for (;;) {
    auto m = c.Read(std::chrono::seconds(60));
    if (!m) return -1;
    if (m->find("\"type\":\"agent_message\"") == std::string::npos) continue;
    if (m->find("\"streaming\":true") == std::string::npos) return frags;
    for (size_t at = m->find(kFragment); at != std::string::npos; at = m->find(kFragment, at + 2))
      ++frags;
  }
}

// Reads until the room is idle again.
bool ReadUntilPending(http::WsTestClient& c) {
  for (;;) {
    auto m = c.Read(std::chrono::seconds(60));
    if (!m) return false;
    if (m->find("\"status\":\"pending\"") != std::string::npos) return true;
  }
}

void BM_Relay(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const bool resume = state.range(2) != 0;  // clients that ask for `since`
  static FakeModel model;
  RelayServer server(model.port(), n);
  if (!server.ok()) {
    state.SkipWithError("the server did not start (build/orvanta built?)");
    return;
  }
  std::vector<std::unique_ptr<http::WsTestClient>> clients;
  for (int i = 0; i < k; ++i) {
    clients.push_back(std::make_unique<http::WsTestClient>());
    if (!clients.back()->Connect("127.0.0.1", server.port(),
                                 resume ? "/ws/bench?since=0" : "/ws/bench")) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  int64_t min_total = n;
  for (auto _ : state) {
    std::vector<int64_t> totals(k, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < k; ++i)
      readers.emplace_back([&, i] { totals[i] = ReadReply(*clients[i]); });
    (void)clients[0]->Write(R"({"type":"user_message","content":"go"})");
    for (auto& t : readers) t.join();
    state.PauseTiming();
    for (int64_t t : totals) min_total = std::min(min_total, t);
    for (auto& c : clients) ReadUntilPending(*c);
    state.ResumeTiming();
  }
  if (min_total != n)
    state.SkipWithError(("a client received " + std::to_string(min_total) + " of " +
                         std::to_string(n) + " fragments")
                            .c_str());
  state.counters["frag/s/client"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["idle_MiB"] = server.idle_mib();
  state.counters["peak_MiB"] = server.peak_mib();
  for (auto& c : clients) c->Close();
}
// Arguments: K clients, N fragments, clients that resume (numbered events).
BENCHMARK(BM_Relay)
    ->Args({1, 100000, 0})
    ->Args({10, 100000, 0})
    ->Args({10, 100000, 1})
    ->Args({10, 3000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace orv
