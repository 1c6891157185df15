#include "api/http/websocket_session.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "base/log.h"

namespace orv::http {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace {

// How long an orderly close may take before the socket is cut.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// The kernel's send buffer of a WebSocket.
constexpr int kSendBuffer = 256 * 1024;

template <class F>
void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Logf("http: websocket %s handler: %s", what, e.what());
  } catch (...) {
    Logf("http: websocket %s handler failed", what);
  }
}

}  // namespace

void WsHandle::Send(OutMessage message) {
  if (auto s = session_.lock()) s->Enqueue(std::move(message));
}

void WsHandle::Close() {
  if (auto s = session_.lock()) s->RequestClose(false, websocket::close_code::normal);
}

WebSocketSession::WebSocketSession(beast::tcp_stream stream, SessionContext& ctx)
    : ws_(std::move(stream)),
      ctx_(ctx),
      close_timer_(ws_.get_executor()),
      stall_timer_(ws_.get_executor()) {}

std::shared_ptr<WebSocketSession> WebSocketSession::Create(beast::tcp_stream stream,
                                                           SessionContext& ctx) {
  auto s = std::make_shared<WebSocketSession>(std::move(stream), ctx);
  s->handle_ = std::make_shared<WsHandle>();
  s->handle_->session_ = s;
  return s;
}

void WebSocketSession::Start(UpgradeRequest upgrade, Request request) {
  if (ctx_.stopping) return;  // the socket goes with the session
  table_id_ = ctx_.table.Add(weak_from_this());
  upgrade_ = std::move(upgrade);
  request_ = std::move(request);
  DoAccept();
}

void WebSocketSession::Enqueue(OutMessage message) {
  if (!message.text) return;
  bool start = false, overflow = false;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    if (backlog_bytes_ != 0 &&
        backlog_bytes_ + message.size() > ctx_.options.websocket_queue_bytes) {
      overflow = true;
      closing_ = true;
      ClearQueue();
    } else if (!queue_.empty() && CanJoin(queue_.back(), message)) {
      // The socket is busy: join the fragment onto the one waiting for it.
      OutMessage& last = queue_.back();
      if (!joined_tail_) {
        joined_tail_ = std::make_shared<std::string>(*last.text);
        last.text = joined_tail_;
      }
      size_t before = joined_tail_->size();
      JoinInPlace(*joined_tail_, last, message);
      SetBacklog(backlog_bytes_ + joined_tail_->size() - before);
    } else {
      SetBacklog(backlog_bytes_ + message.size());
      queue_.push_back(std::move(message));
      joined_tail_.reset();
      if (!writing_) start = writing_ = true;
    }
  }
  if (!overflow &&
      ctx_.websocket_bytes.load(std::memory_order_relaxed) > ctx_.options.websocket_total_bytes)
    ShedSlowest();
  if (overflow) {
    Logf("http: websocket %llu: peer does not read, closing",
         static_cast<unsigned long long>(handle_->id()));
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->HardClose(); });
  } else if (start) {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
  }
}

void WebSocketSession::RequestClose(bool hard, websocket::close_code code) {
  {
    MutexLock lock(mu_);
    if (closing_ && !hard) return;
    closing_ = true;
  }
  if (hard) {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->HardClose(); });
  } else {
    net::post(ws_.get_executor(), [self = shared_from_this(), code] {
      self->close_code_ = code;
      self->BeginClose();
    });
  }
}

void WebSocketSession::ClearQueue() {
  queue_.clear();
  joined_tail_.reset();
  SetBacklog(0);
  batch_bytes_ = 0;
}

void WebSocketSession::SetBacklog(size_t bytes) {
  if (bytes >= backlog_bytes_) {
    ctx_.websocket_bytes.fetch_add(bytes - backlog_bytes_, std::memory_order_relaxed);
  } else {
    ctx_.websocket_bytes.fetch_sub(backlog_bytes_ - bytes, std::memory_order_relaxed);
  }
  backlog_bytes_ = bytes;
  queued_.store(bytes, std::memory_order_relaxed);
}

void WebSocketSession::ShedSlowest() {
  auto slowest = ctx_.table.MostQueued();
  if (!slowest) return;
  size_t total = ctx_.websocket_bytes.load(std::memory_order_relaxed);
  if (total <= ctx_.options.websocket_total_bytes) return;  // another call shed one already
  Logf("http: websockets hold %zu unsent bytes (bound %zu): closing the slowest reader (%zu)",
       total, ctx_.options.websocket_total_bytes, slowest->QueuedBytes());
  slowest->Shed();
}

void WebSocketSession::Shed() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    ClearQueue();  // given back at once, so that the next message sheds no one else
  }
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->HardClose(); });
}

// Everything below runs on the session's strand.

void WebSocketSession::DoAccept() {
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = ctx_.options.websocket_idle_timeout.count() > 0
                              ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    ctx_.options.websocket_idle_timeout)
                              : websocket::stream_base::none();
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(ctx_.options.websocket_message_max);
  ws_.text(true);
  ws_.async_accept(upgrade_,
                   beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
}

void WebSocketSession::OnAccept(beast::error_code ec) {
  upgrade_ = {};
  if (ec) return Finish();
  opened_ = true;
  Touch();
  // The kernel's buffer stays small, as for a large HTTP answer: what a
  // reader does not take waits in the queue, where the bounds see it.
  beast::error_code e;
  beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kSendBuffer),
                                                   e);
  if (ctx_.options.websocket.on_open)
    Guarded("open", [&] { ctx_.options.websocket.on_open(handle_, request_); });
  request_ = {};
  DoRead();
}

void WebSocketSession::DoRead() {
  ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
}

void WebSocketSession::OnRead(beast::error_code ec, size_t) {
  if (ec) {
    if (ec == websocket::error::message_too_big)
      Logf("http: websocket %llu: message over %zu bytes, closing",
           static_cast<unsigned long long>(handle_->id()), ctx_.options.websocket_message_max);
    return Finish();
  }
  Touch();
  std::string message = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  if (ctx_.options.websocket.on_message)
    Guarded("message", [&] { ctx_.options.websocket.on_message(handle_, std::move(message)); });
  DoRead();
}

// The writer. It takes everything queued at once, joins what may be joined
// and writes the result one message after the other; what arrives meanwhile
// waits for the next batch.
void WebSocketSession::WriteNext() {
  if (batch_pos_ < batch_.size()) return WriteCurrent();
  batch_.clear();
  batch_pos_ = 0;
  {
    MutexLock lock(mu_);
    SetBacklog(backlog_bytes_ - batch_bytes_);
    batch_bytes_ = 0;
    if (finished_ || queue_.empty()) {
      writing_ = false;
      ClearQueue();
    } else {
      batch_.swap(queue_);
      joined_tail_.reset();
      batch_bytes_ = backlog_bytes_;
    }
  }
  if (batch_.empty()) {
    if (close_after_write_) StartClose();
    return;
  }
  JoinRuns(batch_);
  WriteCurrent();
}

void WebSocketSession::WriteCurrent() {
  in_write_ = true;
  last_progress_ = Clock::now();
  if (!stall_armed_) ArmStallTimer();
  ws_.async_write(net::buffer(*batch_[batch_pos_].text),
                  beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
}

void WebSocketSession::OnWrite(beast::error_code ec, size_t) {
  in_write_ = false;
  if (ec) {
    {
      MutexLock lock(mu_);
      writing_ = false;
    }
    batch_.clear();
    batch_pos_ = 0;
    return HardClose();
  }
  Touch();
  last_progress_ = Clock::now();
  ++batch_pos_;
  WriteNext();
}

// A peer that takes nothing for the stall time is cut off. While a write is
// in flight the timer looks a few times per stall time at the bytes the
// kernel still holds for the peer: a change means the peer reads.
void WebSocketSession::ArmStallTimer() {
  stall_armed_ = true;
  auto stall = ctx_.options.websocket_stall_time;
  auto period = std::clamp<Clock::duration>(stall / 4, std::chrono::milliseconds(10),
                                            std::chrono::seconds(1));
  stall_timer_.expires_after(period);
  stall_timer_.async_wait([self = shared_from_this(), stall](beast::error_code ec) {
    self->stall_armed_ = false;
    if (ec || self->finished_ || !self->in_write_) return;
    auto now = Clock::now();
    int unsent = -1;
    int fd = beast::get_lowest_layer(self->ws_).socket().native_handle();
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent != self->last_unsent_) {
      self->last_unsent_ = unsent;
      self->last_progress_ = now;
    }
    auto idle = now - self->last_progress_;
    if (idle < stall) return self->ArmStallTimer();
    Logf("http: websocket %llu: peer took nothing for %llds, closing",
         static_cast<unsigned long long>(self->handle_->id()),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
    // Reset: the kernel drops what it holds for a peer that does not read.
    beast::error_code e;
    beast::get_lowest_layer(self->ws_).socket().set_option(net::socket_base::linger(true, 0), e);
    self->HardClose();
  });
}

// An orderly close once the queued messages are written. Beast allows one
// write-side operation at a time, so the close frame waits for the writer.
void WebSocketSession::BeginClose() {
  if (finished_ || close_started_) return;
  bool writing;
  {
    MutexLock lock(mu_);
    writing = writing_;
  }
  if (writing) {
    close_after_write_ = true;
  } else {
    StartClose();
  }
}

void WebSocketSession::StartClose() {
  if (finished_ || close_started_ || !opened_) {
    if (!opened_) HardClose();
    return;
  }
  close_started_ = true;
  close_timer_.expires_after(kCloseGrace);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->HardClose();
  });
  websocket::close_reason reason(close_code_);
  if (close_code_ == websocket::close_code::going_away) reason.reason = "going away";
  ws_.async_close(reason, [self = shared_from_this()](beast::error_code ec) {
    if (ec) self->HardClose();
  });
}

// Cuts the connection; the pending read then ends and Finish follows.
void WebSocketSession::HardClose() {
  if (finished_) return;
  {
    MutexLock lock(mu_);
    closing_ = true;
    ClearQueue();
  }
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

// The read loop (or the handshake) ended: exactly once per session.
void WebSocketSession::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    MutexLock lock(mu_);
    closing_ = true;
    ClearQueue();
  }
  close_timer_.cancel();
  stall_timer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  if (table_id_ != 0) ctx_.table.Remove(table_id_);
  if (opened_ && ctx_.options.websocket.on_close)
    Guarded("close", [&] { ctx_.options.websocket.on_close(handle_); });
}

}  // namespace orv::http
