// The handler-side view of WebSocket connections; the session machinery lives
// in server.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http/outgoing.h"
#include "api/http/request.h"

namespace orv::http {

// One accepted WebSocket connection, owned through shared_ptr.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection();

  // Queues one text message and returns at once; safe from any thread.
  // Messages from one thread are written in the order of the calls. An idle
  // connection writes a message at once; while the socket is busy, joinable
  // neighbours in the queue are joined (CanJoin) and the rest leaves in
  // order. A peer that stopped reading (its unsent bytes pass the bound, or
  // the socket took nothing for the stall time) is closed instead and later
  // messages are dropped.
  virtual void Send(OutMessage message) = 0;
  void Send(std::shared_ptr<const std::string> text) { Send(OutMessage::Plain(std::move(text))); }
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
  // Before the upgrade, on the HTTP thread: a response refuses the upgrade
  // (for example 400 for a query it cannot use). Unset: every upgrade goes on.
  std::function<std::optional<Response>(const Request&)> check;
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
