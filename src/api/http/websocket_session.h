// One upgraded connection: asynchronous reads and writes on the
// connection's strand of the I/O threads.
//
// Threading: the public functions are safe from any thread; everything else
// runs on the strand. mu_ guards the send queue (queue_, joined_tail_,
// backlog_bytes_, batch_bytes_, writing_, closing_), which handlers fill
// from their own threads.
//
// Bounds: a peer whose unsent messages pass options.websocket_queue_bytes,
// or whose socket takes nothing for websocket_stall_time while a write
// waits, is cut off; when the unsent messages of all WebSockets pass
// websocket_total_bytes, the one with the most is cut off first; a ping goes out after half of
// websocket_idle_timeout without a frame, and the connection is closed after all of it; a message
// larger than websocket_message_max is answered with close 1009.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api/http/connection.h"
#include "api/http/websocket.h"
#include "base/mutex.h"

namespace orv::http {

class WebSocketSession;

// The object handlers hold. It owns nothing of Asio, so it may outlive the
// server; once the session is gone Send and Close do nothing.
class WsHandle final : public WebSocketConnection {
 public:
  void Send(OutMessage message) override;
  void Close() override;

 private:
  friend class WebSocketSession;
  std::weak_ptr<WebSocketSession> session_;  // set before the handle is handed out
};

class WebSocketSession final : public Connection,
                               public std::enable_shared_from_this<WebSocketSession> {
 public:
  using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

  WebSocketSession(boost::beast::tcp_stream stream, SessionContext& ctx);
  static std::shared_ptr<WebSocketSession> Create(boost::beast::tcp_stream stream,
                                                  SessionContext& ctx);

  // On the strand of the HTTP session that read the upgrade request.
  void Start(UpgradeRequest upgrade, Request request);

  // Any thread. Never waits for the socket: the message joins the queue (a
  // text fragment behind a busy socket is joined onto the fragment waiting
  // before it, so a backlog holds text, not messages), and an idle session
  // is told to write.
  void Enqueue(OutMessage message) EXCLUDES(mu_);
  // Any thread. An orderly close (close frame `code`) flushes what is
  // queued first; a hard one cuts the socket.
  void RequestClose(bool hard, boost::beast::websocket::close_code code) EXCLUDES(mu_);

  void Cut() override { RequestClose(true, boost::beast::websocket::close_code::normal); }
  size_t QueuedBytes() const override { return queued_.load(std::memory_order_relaxed); }
  void Shed() override EXCLUDES(mu_);
  void GoAway() override { RequestClose(false, boost::beast::websocket::close_code::going_away); }

 private:
  void DoAccept();
  void OnAccept(boost::beast::error_code ec);
  void DoRead();
  void OnRead(boost::beast::error_code ec, size_t);
  void WriteNext() EXCLUDES(mu_);
  void WriteCurrent();
  void OnWrite(boost::beast::error_code ec, size_t) EXCLUDES(mu_);
  void ArmStallTimer();
  void BeginClose() EXCLUDES(mu_);
  void StartClose();
  void HardClose() EXCLUDES(mu_);
  void Finish() EXCLUDES(mu_);
  void ClearQueue() REQUIRES(mu_);
  // Sets backlog_bytes_, keeping queued_ and the server-wide sum in step.
  void SetBacklog(size_t bytes) REQUIRES(mu_);
  // When all WebSockets together hold more than their bound: closes the
  // slowest reader (this one or another).
  void ShedSlowest();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  SessionContext& ctx_;
  std::shared_ptr<WsHandle> handle_;
  uint64_t table_id_ = 0;

  // Strand state.
  boost::asio::steady_timer close_timer_;
  boost::asio::steady_timer stall_timer_;
  UpgradeRequest upgrade_;
  Request request_;
  boost::beast::flat_buffer buffer_;
  std::vector<OutMessage> batch_;  // taken from the queue; batch_[batch_pos_] is written next
  size_t batch_pos_ = 0;
  bool in_write_ = false;  // an async_write is in flight
  bool stall_armed_ = false;
  Clock::time_point last_progress_;  // last write start or completion, or change of last_unsent_
  int last_unsent_ = -1;             // bytes the kernel held for the peer at the last look
  bool opened_ = false;
  bool finished_ = false;
  bool close_after_write_ = false;
  bool close_started_ = false;
  boost::beast::websocket::close_code close_code_ = boost::beast::websocket::close_code::normal;

  Mutex mu_;
  std::vector<OutMessage> queue_ GUARDED_BY(mu_);
  std::shared_ptr<std::string> joined_tail_
      GUARDED_BY(mu_);                        // queue_.back()'s own text once joined
  size_t backlog_bytes_ GUARDED_BY(mu_) = 0;  // bytes in queue_ plus batch_bytes_
  size_t batch_bytes_ GUARDED_BY(mu_) = 0;    // bytes of the batch being written, as queued
  bool writing_ GUARDED_BY(mu_) = false;      // a WriteNext is posted or a batch is being written
  bool closing_ GUARDED_BY(mu_) = false;      // no more messages are accepted
  std::atomic<size_t> queued_{0};             // backlog_bytes_, for lock-free readers
};

}  // namespace orv::http
