// The process entry point: configuration from the environment, the data
// directories, the store, the server, and the signals that end it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "api/access_token.h"
#include "api/http/access.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/settings.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sandbox.h"
#include "store/store.h"
#include "trace/otlp.h"

namespace {

using namespace std::chrono_literals;

// The longest a shutdown may take before the process ends regardless.
constexpr auto kShutdownLimit = 5s;

// The owner of SIGTERM and SIGINT, which every thread blocks (the mask is
// set before the first thread starts and is inherited): its thread waits
// for them. The first signal runs `first` (the end of start-up work), shuts
// the server down on a thread of its own, then runs `then` (the trace
// exporter's end), while a watchdog ends the process at kShutdownLimit; a
// second signal ends it at once.
class SignalWatch {
 public:
  SignalWatch(orv::api::Server& server, std::function<void()> first, std::function<void()> then)
      : server_(server), first_(std::move(first)), then_(std::move(then)) {
    thread_ = std::thread([this] { run(); });
  }
  // Ends the wait when no signal came (the server stopped on its own) and
  // joins every thread.
  ~SignalWatch() {
    done_.store(true);
    thread_.join();
  }

  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
  }

 private:
  void run() {
    const sigset_t set = Signals();
    std::thread shutdown;
    std::thread watchdog;
    const timespec tick{0, 100 * 1000 * 1000};
    while (!done_.load()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig < 0) continue;
      if (shutdown.joinable()) {
        orv::Logf("signal %d again: exiting now", sig);
        _exit(0);
      }
      orv::Logf("signal %d: shutting down", sig);
      watchdog = std::thread([this] {
        orv::MutexLock lock(mu_);
        if (!finished_.WaitFor(lock, kShutdownLimit, [this]() REQUIRES(mu_) { return over_; })) {
          orv::Log("shutdown took too long: exiting now");
          _exit(0);
        }
      });
      shutdown = std::thread([this] {
        if (first_) first_();
        server_.Shutdown();
        if (then_) then_();
        orv::MutexLock lock(mu_);
        over_ = true;
        finished_.NotifyAll();
      });
    }
    if (shutdown.joinable()) shutdown.join();
    if (watchdog.joinable()) watchdog.join();
  }

  orv::api::Server& server_;
  const std::function<void()> first_;
  const std::function<void()> then_;
  std::atomic<bool> done_{false};
  orv::Mutex mu_;
  orv::CondVar finished_;
  bool over_ GUARDED_BY(mu_) = false;  // the shutdown has finished
  std::thread thread_;
};

}  // namespace

int main() {
  using namespace orv;
  // Before any thread starts, so that every thread inherits the mask and
  // only SignalWatch receives these signals.
  const sigset_t signals = SignalWatch::Signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Connections are bounded below the descriptor limit: raise its soft
  // value (up to 65536, which child processes inherit) where allowed.
  if (rlimit rl{};
      ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max < 65536 ? rl.rlim_max : 65536;
    // Refused, the old limit stays: connections past it fail with their own error.
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  api::Settings s = api::ReadSettings();
  for (const auto& dir : {s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, s.teamsDir})
    if (auto made = MakeDirs(dir); !made) Logf("%s", made.error().message().c_str());
  RemoveStaleTempFiles({s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, s.teamsDir});
  // Below these, nothing is opened through a symbolic link.
  SetDataRoots({s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, s.teamsDir});

  auto st = store::Store::New(s.dbPath);
  if (!st) Fatalf("初始化数据库失败: %s", st.error().message().c_str());
  // The token file lives beside the database, whose directory now exists.
  if (s.authOff) {
    Log("warning: ORVANTA_AUTH=none: the access token is off, so any process on this machine can "
        "use the interface and run agents' commands as this user");
  } else if (!s.token.empty()) {
    if (!http::IsValidToken(s.token))
      Fatalf(
          "ORVANTA_TOKEN is not a valid access token: use 1 to 256 letters, digits, '-', '.', "
          "'_' or '~'");
  } else {
    auto token = api::LoadOrMakeToken(api::TokenFilePath(s.dbPath));
    if (!token) Fatalf("access token: %s", token.error().message().c_str());
    s.token = std::move(*token);
  }

  auto server = api::Server::New(s.agentsDir, s.skillsDir, s.roomsDir, s.usersDir, std::move(*st),
                                 s.teamsDir);
  server->Configure(s);
  // Listening starts at once; workspace files the index lacks are indexed
  // meanwhile.
  api::WorkspaceIndexer indexer(*server);
  // Request timelines also go to an OpenTelemetry collector when one is named.
  std::shared_ptr<trace::OtlpExporter> exporter;
  if (std::string otlp = trace::OtlpEndpointFromEnv(); !otlp.empty()) {
    exporter = std::make_shared<trace::OtlpExporter>(otlp);
    trace::SetSink(exporter);
    Logf("request timelines are exported to %s", otlp.c_str());
  }
  Status served;
  {
    // The exporter ends within the shutdown's limit: after the server, so
    // that the spans of the requests it ended still go.
    SignalWatch watch(
        *server, [&indexer] { indexer.Stop(); },
        [&exporter] {
          if (exporter) exporter->Shutdown();
        });
    Logf("orvanta server starting on %s", s.addr.c_str());
    LogSandbox();
    served = server->Start(s.addr);
    // A shutdown that a signal began ends before the watch does.
  }
  // The exporter's thread ends with one last short try (done already after
  // a signal).
  indexer.Stop();
  trace::SetSink(nullptr);
  exporter.reset();
  if (!served) Fatalf("%s", served.error().message().c_str());
  return 0;
}
