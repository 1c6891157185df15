// Small blocking HTTP and WebSocket clients for tests and benchmarks. They
// are single-threaded objects: use one per thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orv::http {

struct TestResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value, case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

// One HTTP/1.1 connection with keep-alive.
class HttpTestClient {
 public:
  HttpTestClient();
  ~HttpTestClient();
  Status Connect(std::string_view host, int port);
  // Sends one request and reads the response. `headers` are added as given.
  Result<TestResponse> Do(std::string_view method, std::string_view target,
                          std::string_view body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {});
  // True when the server closed the connection after the last response.
  bool ServerClosed() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Connects, writes `bytes` as they are, and returns everything the server
// sends until it closes the connection or `timeout` passes.
Result<std::string> RawExchangeForTests(
    std::string_view host, int port, std::string_view bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A WebSocket client. A Read that timed out leaves its read pending; the
// next Read continues it, so no message is lost.
class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();
  // The handshake; `origin` is sent when not empty. A refused upgrade fails
  // with a message that names the status ("... status 403").
  Status Connect(std::string_view host, int port, std::string_view path,
                 std::string_view origin = {});
  // The HTTP status of the last refused handshake (0 when none).
  int refused_status() const;
  // The next message (text or binary); fails when the connection closed.
  Result<std::string> Read();
  // As Read, failing with ErrorCode::kNotFound when nothing came in time.
  Result<std::string> Read(std::chrono::milliseconds timeout);
  Status Write(std::string_view text);
  // An orderly close (bounded wait); then the socket is closed.
  void Close();
  // Shrinks the socket receive buffer (before Connect), so that a client
  // that stops reading makes the server's queue fill quickly.
  void SetReceiveBuffer(int bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::http
