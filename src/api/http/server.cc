// The server: owns the I/O threads, the worker pool, the listener and the
// table of open connections, and runs the shutdown.
//
// Threads: ServerOptions::io_threads threads run every socket operation
// (each connection on a strand of its own); up to worker_threads threads
// run the handlers; Serve() only waits. Nothing is detached: Stop() joins
// them all.
#include "api/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "api/http/connection.h"
#include "api/http/listener.h"
#include "base/log.h"
#include "base/mutex.h"

namespace orv::http {
namespace {

namespace net = boost::asio;

// How long Stop lets close handshakes and answers finish before it cuts
// what is left, and how long it then waits for the cut connections.
constexpr auto kGoAwayGrace = std::chrono::milliseconds(1500);
constexpr auto kCutGrace = std::chrono::milliseconds(300);

// The open descriptors that connections may use: the soft limit less a
// reserve for the database, files, child processes' pipes and the listener.
size_t DescriptorBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t soft = static_cast<size_t>(rl.rlim_cur);
  return soft > 256 ? soft - 128 : soft / 2;
}

}  // namespace

struct Server::Impl {
  Impl(const Router& r, ServerOptions o) : ctx(r, std::move(o)) {
    size_t max_connections =
        std::max<size_t>(1, std::min(ctx.options.max_connections, DescriptorBudget()));
    listener = std::make_shared<Listener>(ioc, ctx, max_connections, [this](Error e) {
      MutexLock lock(mu);
      serve_error = std::move(e);
      serve_done = true;
      done_cv.NotifyAll();
    });
    int n = std::max(1, ctx.options.io_threads);
    for (int i = 0; i < n; ++i) io_threads.emplace_back([this] { ioc.run(); });
  }

  ~Impl() { Stop(); }

  void Stop() {
    {
      MutexLock lock(mu);
      if (stop_started) {
        done_cv.Wait(lock, [this]() REQUIRES(mu) { return stopped; });
        return;
      }
      stop_started = true;
    }
    ctx.stopping = true;
    listener->Stop();
    auto start = Clock::now();
    for (const auto& c : ctx.table.All()) c->GoAway();
    if (!ctx.table.WaitEmpty(start + kGoAwayGrace)) {
      for (const auto& c : ctx.table.All()) c->Cut();
      ctx.table.WaitEmpty(Clock::now() + kCutGrace);
    }
    ctx.pool.Stop();
    work.reset();
    ioc.stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
    MutexLock lock(mu);
    stopped = true;
    serve_done = true;
    done_cv.NotifyAll();
  }

  SessionContext ctx;  // before ioc: the sessions that ioc still holds refer to it
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> io_threads;  // started by the constructor, joined by Stop
  bool listening = false;               // set by Listen
  bool loopback_only = false;           // set by Listen

  // mu guards the state of Serve and Stop.
  Mutex mu;
  CondVar done_cv;
  bool serve_done GUARDED_BY(mu) = false;
  std::optional<Error> serve_error GUARDED_BY(mu);
  bool stop_started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

Result<int> Server::Listen(std::string_view addr) {
  auto local = impl_->listener->Bind(addr);
  if (!local) return Fail(std::move(local).error());
  impl_->listening = true;
  impl_->loopback_only = local->address().is_loopback();
  auto& ctx = impl_->ctx;
  ctx.host_check_on = ctx.options.check_host && !ctx.host_check.AllowsAll() &&
                      (impl_->loopback_only || !ctx.options.allowed_hosts.empty());
  if (!ctx.options.access_token.empty())
    ctx.access = AccessRule(ctx.options.access_token,
                            ctx.options.access_cookie + "_" + std::to_string(local->port()));
  return static_cast<int>(local->port());
}

bool Server::LoopbackOnly() const { return impl_->loopback_only; }

Status Server::Serve() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->stop_started) return {};
  }
  if (!impl_->listening) return Fail("http: server is not listening");
  impl_->listener->Run();
  MutexLock lock(impl_->mu);
  impl_->done_cv.Wait(lock, [this]() REQUIRES(impl_->mu) { return impl_->serve_done; });
  if (impl_->serve_error) return Fail(*impl_->serve_error);
  return {};
}

void Server::Stop() { impl_->Stop(); }

}  // namespace orv::http
