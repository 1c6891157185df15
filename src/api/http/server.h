// The HTTP server: asynchronous sessions on a small pool of I/O threads
// (listener.h, http_session.h, websocket_session.h); handlers run on a
// bounded pool of workers (worker_pool.h), so the threads are bounded by the
// work at hand, never by idle or slow peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/router.h"
#include "api/http/websocket.h"
#include "base/error.h"

namespace orv::http {

struct ServerOptions {
  std::filesystem::path static_root;  // "web/dist"
  std::string websocket_pattern;      // "/ws/:roomID"; params go into Request::params
  WebSocketHandlers websocket;
  size_t body_limit = 64 * 1024 * 1024;  // larger bodies → 413
  int io_threads = 2;                    // threads that run the sessions' I/O
  size_t worker_threads = 32;            // most threads that run handlers at once
  // A connection whose peer stopped reading is closed: its unsent messages
  // pass this many bytes, or a write makes no progress for the stall time.
  size_t websocket_queue_bytes = 16 * 1024 * 1024;
  std::chrono::steady_clock::duration websocket_stall_time = std::chrono::seconds(30);
  // A WebSocket without any frame for half this time is pinged, and closed
  // after all of it; a message larger than websocket_message_max is answered
  // with close 1009 (message too big). Zero: no idle limit.
  std::chrono::milliseconds websocket_idle_timeout{60'000};
  size_t websocket_message_max = 1024 * 1024;
  // An HTTP answer whose write makes no progress for this long closes the
  // connection. Zero: no limit.
  std::chrono::milliseconds write_stall_time{30'000};

  // Time limits of reading a request: its header (counted from the
  // connection's start or from the request's first byte), its body, and the
  // wait of a kept-alive connection for its next request. A connection that
  // sent nothing is closed silently; one cut off inside a request is
  // answered 408. Zero: no limit.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{300'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // A body must bring body_min_bytes (or the rest of it, when less is left)
  // in every body_window, or it is answered 408.
  size_t body_min_bytes = 1024;
  std::chrono::milliseconds body_window{10'000};
  // Open connections (HTTP and WebSocket); never more than the descriptor
  // limit leaves room for. At the limit a new connection takes the place of
  // the one idle the longest, if that one has been idle evict_min_idle or
  // more; otherwise it is answered 503 and closed.
  size_t max_connections = 1000;
  std::chrono::milliseconds evict_min_idle{500};
  // Bytes of request bodies being read or handled at once, and of answers
  // larger than 64 KiB held in memory until written: past either a request
  // is answered 503 {"error": "server busy: …"}.
  size_t request_bytes_in_flight = 512u << 20;
  size_t answer_bytes_waiting = 256u << 20;
  // The Host check (host_check.h): with it, while the listener is on the
  // loopback interface only (or whenever allowed_hosts is not empty), a
  // request whose Host header is neither a loopback name nor one of
  // allowed_hosts is answered 403; one without a Host header is served.
  // "*" in allowed_hosts turns the check off.
  bool check_host = false;
  std::vector<std::string> allowed_hosts;
  // The access token (access.h): every request under "/api" or "/ws" must
  // carry it (401 otherwise); empty turns the check off. The cookie that
  // carries it is named access_cookie + "_" + the bound port, so that
  // servers on other ports of the same host keep their own.
  std::string access_token;
  std::string access_cookie = "orvanta_token";
};

// Request handling order: a route of the router; the WebSocket pattern (an
// upgrade, or 400 without one); a path under a not-found prefix → 404 JSON;
// a path that the router knows only for other methods → 405 JSON; any other
// GET or HEAD → static files with the SPA fallback; anything else → 405.
// Before all of these, a Host that the host check refuses → 403 JSON, then
// a request that the access rule refuses → 401 {"error":"unauthorized"} (a
// page opened with ?token= → 302 to the same address without it), both
// answered as soon as the header is read.
// A handler that throws answers 500 {"message":"Internal Server Error"}.
// HEAD is answered as GET without the body when no HEAD route exists.
class Server {
 public:
  // `router` must outlive the server and stay unchanged while it serves.
  Server(const Router& router, ServerOptions options);
  // Stop().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":8080" = all interfaces, "127.0.0.1:0" = any free
  // port) and returns the bound port.
  Result<int> Listen(std::string_view addr);
  // After Listen: true when the listener is bound to a loopback address.
  bool LoopbackOnly() const;
  // Accepts until the listener fails (returns the error) or Stop() is
  // called (returns success); blocks the calling thread meanwhile.
  Status Serve();
  // The shutdown: stops accepting, sends every WebSocket the close frame
  // 1001 "going away", lets answers being written finish and closes idle
  // connections; after about 1.5 s cuts what is left, then waits for the
  // handlers still running and joins every thread of the server. Returns
  // within 2 s unless a handler runs longer. Safe from any thread but the
  // server's own; later calls return at once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The WebSocket origin check: no Origin is accepted; otherwise the origin's
// authority (host[:port] after "scheme://") must equal the Host header,
// ignoring letter case. An origin without "://" ("null", "localhost:8080")
// is refused.
bool OriginAllowed(std::string_view origin, std::string_view host);

}  // namespace orv::http
