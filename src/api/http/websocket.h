// The handler-side view of WebSocket connections; the session machinery lives
// in server.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http/request.h"

namespace orv::http {

// One accepted WebSocket connection, owned through shared_ptr.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection();

  // Queues one text message and returns at once; safe from any thread.
  // Messages from one thread are written in the order of the calls. When the
  // queue exceeds its bound (a peer that stopped reading) the connection is
  // closed instead and later messages are dropped.
  virtual void Send(std::shared_ptr<const std::string> text) = 0;
  // Starts an orderly close; the read loop then ends and on_close follows.
  virtual void Close() = 0;

  // Unique within the process, never reused.
  uint64_t id() const { return id_; }

 protected:
  WebSocketConnection();

 private:
  uint64_t id_;
};

// The callbacks run on the server's I/O threads, one at a time per
// connection; a callback that blocks holds up that connection's reads and
// writes (and one I/O thread), so long work belongs on a thread of its own.
struct WebSocketHandlers {
  // After a successful upgrade, before any message.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, const Request&)> on_open;
  // One call per received message (text or binary), in order, one at a time
  // per connection.
  std::function<void(const std::shared_ptr<WebSocketConnection>&, std::string message)> on_message;
  // Exactly once for every connection that saw on_open, when its read loop
  // ends (peer closed, network error, Close(), queue overflow, server stop).
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> on_close;
};

}  // namespace orv::http
