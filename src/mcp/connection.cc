#include "mcp/connection.h"

#include "mcp/http_connection.h"
#include "mcp/stdio_connection.h"

namespace orv::mcp {

void ProgressRoutes::Add(const std::string& token, Fn fn) {
  auto route = std::make_shared<Route>();
  route->fn = std::move(fn);
  MutexLock lock(mu_);
  routes_[token] = std::move(route);
}

void ProgressRoutes::Remove(const std::string& token) {
  MutexLock lock(mu_);
  auto it = routes_.find(token);
  if (it == routes_.end()) return;
  std::shared_ptr<Route> route = it->second;
  routes_.erase(it);
  done_.Wait(lock, [&]() REQUIRES(mu_) { return route->running == 0; });
}

void ProgressRoutes::Deliver(const Json& params) {
  auto p = ParseProgress(params);
  if (!p) return;
  std::shared_ptr<Route> route;
  {
    MutexLock lock(mu_);
    auto it = routes_.find(p->token);
    if (it == routes_.end()) return;
    route = it->second;
    const auto now = std::chrono::steady_clock::now();
    const bool last = p->total && p->progress >= *p->total;
    if (route->called && !last && now - route->last < kMinGap) return;
    route->called = true;
    route->last = now;
    ++route->running;
  }
  route->fn(*p);
  MutexLock lock(mu_);
  --route->running;
  done_.NotifyAll();
}

Result<std::shared_ptr<Connection>> Connect(const ServerConfig& cfg) {
  if (!cfg.url.empty()) return std::shared_ptr<Connection>(ORV_TRY(HttpConnection::Start(cfg)));
  return std::shared_ptr<Connection>(ORV_TRY(StdioConnection::Start(cfg)));
}

}  // namespace orv::mcp
