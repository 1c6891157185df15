// The HTTP server and the WebSocket sessions: the only translation unit of
// the server side that sees Beast and Asio.
//
// Threads:
//  - Serve() runs the acceptor on the calling thread (its own io_context);
//  - every HTTP connection is served by a thread of its own with blocking
//    reads and writes, so a handler may take as long as it needs;
//  - an upgraded connection moves to a WebSocket session whose asynchronous
//    operations run on a strand of a second io_context, run by
//    ServerOptions::io_threads threads.
#include "api/http/server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/http/host_check.h"
#include "api/http/static_files.h"
#include "base/log.h"

namespace orv::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using BeastRequest = bhttp::request<bhttp::string_body>;

// How long an orderly WebSocket close may take before the socket is cut.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// How long a connection that is closed after an error keeps reading what the
// client still sends, so that the error response is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

// The handler-side request; the body is moved in separately.
Request ToRequest(const BeastRequest& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), f.value());
  return r;
}

Response TextResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// ---------------------------------------------------------------------------
// Reading requests with time limits

using Clock = std::chrono::steady_clock;

// The connection's socket as Beast's synchronous read stream, with a
// deadline: a read that gets nothing before it fails with timed_out.
class DeadlineReader {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit DeadlineReader(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  // No deadline for a zero limit.
  void SetLimit(std::chrono::milliseconds limit) {
    deadline_ = limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt;
  }

  // Waits until the socket has something to read (or is closed).
  bool WaitReadable(beast::error_code& ec) {
    if (!deadline_) return true;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = net::error::timed_out;
        return false;
      }
      pollfd p{socket_.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (!WaitReadable(ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::optional<Clock::time_point> deadline_;
};

// How one attempt to read a request ended.
enum class ReadEnd {
  kRequest,  // a whole request (or a parse error in `ec`)
  kQuiet,    // nothing came within the time limit, or the peer left: close silently
  kTimeout,  // the time limit ran out inside a request: answer 408
};

// The open descriptors that connections may use: the soft limit less a
// reserve for the database, files, child processes' pipes and the listener.
size_t DescriptorBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t soft = static_cast<size_t>(rl.rlim_cur);
  return soft > 256 ? soft - 128 : soft / 2;
}

// ---------------------------------------------------------------------------
// WebSocket sessions

class WsSession;

// What the sessions share with the server. It outlives every session that
// touches it: the server joins its I/O threads before it goes away.
struct WsShared {
  WebSocketHandlers handlers;
  size_t queue_bytes = 0;                          // unsent bytes that close a connection
  std::chrono::steady_clock::duration stall_time;  // a write that long without progress does too

  // sessions_mu guards sessions (the live sessions, for Stop) and stopping.
  std::mutex sessions_mu;
  std::map<uint64_t, std::weak_ptr<WsSession>> sessions;
  bool stopping = false;
};

// The object handlers hold. It owns nothing of Asio, so it may outlive the
// server; once the session is gone Send and Close do nothing.
class WsHandle final : public WebSocketConnection {
 public:
  void Send(OutMessage message) override;
  void Close() override;

 private:
  friend class WsSession;
  std::weak_ptr<WsSession> session_;  // set before the handle is handed out
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, WsShared& shared)
      : ws_(std::move(socket)),
        shared_(shared),
        close_timer_(ws_.get_executor()),
        stall_timer_(ws_.get_executor()) {}

  static std::shared_ptr<WsSession> Create(tcp::socket socket, WsShared& shared) {
    auto s = std::make_shared<WsSession>(std::move(socket), shared);
    s->handle_ = std::make_shared<WsHandle>();
    s->handle_->session_ = s;
    return s;
  }

  // Called on the HTTP thread that read the upgrade request. False when the
  // server is stopping (the socket is then simply dropped).
  bool Start(BeastRequest upgrade, Request request) {
    {
      std::lock_guard lock(shared_.sessions_mu);
      if (shared_.stopping) return false;
      shared_.sessions[handle_->id()] = weak_from_this();
    }
    upgrade_ = std::move(upgrade);
    request_ = std::move(request);
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->DoAccept(); });
    return true;
  }

  // Any thread. Never waits for the socket: the message joins the queue (a
  // text fragment behind a busy socket is joined onto the fragment waiting
  // before it, so a backlog holds text, not messages), and an idle session
  // is told to write.
  void Enqueue(OutMessage message) {
    if (!message.text) return;
    bool start = false, overflow = false;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      if (backlog_bytes_ != 0 && backlog_bytes_ + message.size() > shared_.queue_bytes) {
        overflow = true;
        closing_ = true;
        queue_.clear();
        joined_tail_.reset();
        backlog_bytes_ = 0;
        batch_bytes_ = 0;
      } else if (!queue_.empty() && CanJoin(queue_.back(), message)) {
        // The socket is busy: join the fragment onto the one waiting for it.
        OutMessage& last = queue_.back();
        if (!joined_tail_) {
          joined_tail_ = std::make_shared<std::string>(*last.text);
          last.text = joined_tail_;
        }
        size_t before = joined_tail_->size();
        JoinInPlace(*joined_tail_, last, message);
        backlog_bytes_ += joined_tail_->size() - before;
      } else {
        backlog_bytes_ += message.size();
        queue_.push_back(std::move(message));
        joined_tail_.reset();
        if (!writing_) start = writing_ = true;
      }
    }
    if (overflow) {
      Logf("http: websocket %llu: peer does not read, closing",
           static_cast<unsigned long long>(handle_->id()));
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->HardClose(); });
    } else if (start) {
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->WriteNext(); });
    }
  }

  // Any thread. An orderly close flushes what is queued first.
  void RequestClose(bool hard) {
    {
      std::lock_guard lock(mu_);
      if (closing_ && !hard) return;
      closing_ = true;
    }
    if (hard) {
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->HardClose(); });
    } else {
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->BeginClose(); });
    }
  }

 private:
  // Everything below runs on the session's strand.

  void DoAccept() {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.text(true);
    ws_.async_accept(upgrade_, beast::bind_front_handler(&WsSession::OnAccept, shared_from_this()));
  }

  void OnAccept(beast::error_code ec) {
    upgrade_ = {};
    if (ec) return Finish();
    opened_ = true;
    if (shared_.handlers.on_open) {
      try {
        shared_.handlers.on_open(handle_, request_);
      } catch (const std::exception& e) {
        Logf("http: websocket open handler: %s", e.what());
      } catch (...) {
        Log("http: websocket open handler failed");
      }
    }
    request_ = {};
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    if (ec) return Finish();
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (shared_.handlers.on_message) {
      try {
        shared_.handlers.on_message(handle_, std::move(message));
      } catch (const std::exception& e) {
        Logf("http: websocket message handler: %s", e.what());
      } catch (...) {
        Log("http: websocket message handler failed");
      }
    }
    DoRead();
  }

  // The writer. It takes everything queued at once, joins what may be
  // joined and writes the result one message after the other; what arrives
  // meanwhile waits for the next batch.
  void WriteNext() {
    if (batch_pos_ < batch_.size()) return WriteCurrent();
    batch_.clear();
    batch_pos_ = 0;
    {
      std::lock_guard lock(mu_);
      backlog_bytes_ -= batch_bytes_;
      batch_bytes_ = 0;
      if (finished_ || queue_.empty()) {
        writing_ = false;
        queue_.clear();
        joined_tail_.reset();
        backlog_bytes_ = 0;
        batch_bytes_ = 0;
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

  void WriteCurrent() {
    in_write_ = true;
    last_progress_ = std::chrono::steady_clock::now();
    if (!stall_armed_) ArmStallTimer();
    ws_.async_write(net::buffer(*batch_[batch_pos_].text),
                    beast::bind_front_handler(&WsSession::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    in_write_ = false;
    if (ec) {
      {
        std::lock_guard lock(mu_);
        writing_ = false;
      }
      batch_.clear();
      batch_pos_ = 0;
      return HardClose();
    }
    last_progress_ = std::chrono::steady_clock::now();
    ++batch_pos_;
    WriteNext();
  }

  // A peer that takes nothing for the stall time is cut off. While a write is
  // in flight the timer looks a few times per stall time at the bytes the
  // kernel still holds for the peer: a change means the peer reads.
  void ArmStallTimer() {
    stall_armed_ = true;
    auto period = std::clamp<std::chrono::steady_clock::duration>(
        shared_.stall_time / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    stall_timer_.expires_after(period);
    stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->stall_armed_ = false;
      if (ec || self->finished_ || !self->in_write_) return;
      auto now = std::chrono::steady_clock::now();
      int unsent = -1;
      int fd = beast::get_lowest_layer(self->ws_).socket().native_handle();
      if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent != self->last_unsent_) {
        self->last_unsent_ = unsent;
        self->last_progress_ = now;
      }
      auto idle = now - self->last_progress_;
      if (idle < self->shared_.stall_time) return self->ArmStallTimer();
      Logf("http: websocket %llu: peer took nothing for %llds, closing",
           static_cast<unsigned long long>(self->handle_->id()),
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
      self->HardClose();
    });
  }

  // An orderly close once the queued messages are written. Beast allows one
  // write-side operation at a time, so the close frame waits for the writer.
  void BeginClose() {
    if (finished_ || close_started_) return;
    bool writing;
    {
      std::lock_guard lock(mu_);
      writing = writing_;
    }
    if (writing) {
      close_after_write_ = true;
    } else {
      StartClose();
    }
  }

  void StartClose() {
    if (finished_ || close_started_ || !opened_) {
      if (!opened_) HardClose();
      return;
    }
    close_started_ = true;
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->HardClose();
    });
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code ec) {
                      if (ec) self->HardClose();
                    });
  }

  // Cuts the connection; the pending read then ends and Finish follows.
  void HardClose() {
    if (finished_) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      queue_.clear();
      joined_tail_.reset();
      backlog_bytes_ = 0;
      batch_bytes_ = 0;
    }
    beast::get_lowest_layer(ws_).close();
  }

  // The read loop (or the handshake) ended: exactly once per session.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      queue_.clear();
      joined_tail_.reset();
      backlog_bytes_ = 0;
      batch_bytes_ = 0;
    }
    close_timer_.cancel();
    stall_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    {
      std::lock_guard lock(shared_.sessions_mu);
      shared_.sessions.erase(handle_->id());
    }
    if (opened_ && shared_.handlers.on_close) {
      try {
        shared_.handlers.on_close(handle_);
      } catch (const std::exception& e) {
        Logf("http: websocket close handler: %s", e.what());
      } catch (...) {
        Log("http: websocket close handler failed");
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  WsShared& shared_;
  std::shared_ptr<WsHandle> handle_;

  // Strand state.
  net::steady_timer close_timer_;
  BeastRequest upgrade_;
  Request request_;
  beast::flat_buffer buffer_;
  net::steady_timer stall_timer_;
  std::vector<OutMessage> batch_;  // taken from the queue; batch_[batch_pos_] is written next
  size_t batch_pos_ = 0;
  bool in_write_ = false;  // an async_write is in flight
  bool stall_armed_ = false;
  std::chrono::steady_clock::time_point last_progress_;  // last write start or completion,
                                                         // or change of last_unsent_
  int last_unsent_ = -1;  // bytes the kernel held for the peer at the last look
  bool opened_ = false;
  bool finished_ = false;
  bool close_after_write_ = false;
  bool close_started_ = false;

  // mu_ guards the send queue: queue_, joined_tail_, backlog_bytes_ (bytes in queue_ plus
  // batch_bytes_), batch_bytes_ (bytes of the batch being written, as
  // queued), writing_ (a WriteNext is posted or a batch is being written) and
  // closing_ (no more messages are accepted).
  std::mutex mu_;
  std::vector<OutMessage> queue_;
  std::shared_ptr<std::string> joined_tail_;  // queue_.back()'s own text once joined onto
  size_t backlog_bytes_ = 0;
  size_t batch_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
};

void WsHandle::Send(OutMessage message) {
  if (auto s = session_.lock()) s->Enqueue(std::move(message));
}

void WsHandle::Close() {
  if (auto s = session_.lock()) s->RequestClose(false);
}

// Accept errors after which the listener keeps going.
bool TransientAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The server

struct Server::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), host_check(options.allowed_hosts) {
    max_connections = std::max<size_t>(1, std::min(options.max_connections, DescriptorBudget()));
    ws_shared.handlers = options.websocket;
    ws_shared.queue_bytes = options.websocket_queue_bytes;
    ws_shared.stall_time = options.websocket_stall_time;
    if (!options.websocket_pattern.empty()) {
      ws_router.Handle("GET", options.websocket_pattern, [](const Request&) { return Response{}; });
    }
    int n = options.io_threads < 1 ? 1 : options.io_threads;
    for (int i = 0; i < n; ++i) io_threads.emplace_back([this] { ws_ioc.run(); });
  }

  ~Impl() {
    StopAll();
    {
      std::unique_lock lock(conns_mu);
      conns_cv.wait(lock, [this] { return live_threads == 0; });
    }
    ws_work.reset();
    for (auto& t : io_threads) t.join();
  }

  void StopAll() {
    stopping = true;
    net::post(accept_ioc, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      retry_timer.cancel();
    });
    {
      std::lock_guard lock(conns_mu);
      for (const auto& [id, fd] : conns) ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::shared_ptr<WsSession>> open;
    {
      std::lock_guard lock(ws_shared.sessions_mu);
      ws_shared.stopping = true;
      for (const auto& [id, weak] : ws_shared.sessions)
        if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (const auto& s : open) s->RequestClose(true);
  }

  // --- accepting (on the thread of Serve) ---

  void Accept() {
    acceptor.async_accept(net::make_strand(ws_ioc), [this](beast::error_code ec, tcp::socket s) {
      OnAccept(ec, std::move(s));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (TransientAcceptError(ec)) return BackOff(ec);
      serve_error = Error(Sprintf("accept: %s", ec.message().c_str()));
      return;  // no work left: Serve() returns
    }
    if (accept_failures > 0) {
      Logf("http: accepting again after %zu failed accepts", accept_failures);
      accept_failures = 0;
    }
    accept_delay = std::chrono::milliseconds(0);
    if (AtConnectionLimit()) {
      Refuse(std::move(socket));
    } else {
      Spawn(std::move(socket));
    }
    Accept();
  }

  // A transient accept failure (descriptors exhausted, …): waits 5 ms,
  // doubling up to 1 s while it lasts, and logs only the first of a run.
  void BackOff(const beast::error_code& ec) {
    if (accept_failures++ == 0)
      Logf("http: accept error: %s; backing off", ec.message().c_str());
    accept_delay = accept_delay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
    retry_timer.expires_after(accept_delay);
    retry_timer.async_wait([this](beast::error_code e) {
      if (!e && !stopping) Accept();
    });
  }

  // True when the open HTTP and WebSocket connections fill the limit.
  bool AtConnectionLimit() {
    size_t open;
    {
      std::lock_guard lock(conns_mu);
      open = live_threads;
    }
    {
      std::lock_guard lock(ws_shared.sessions_mu);
      open += ws_shared.sessions.size();
    }
    return open >= max_connections;
  }

  // Answers a connection past the limit with 503 and closes it, without a
  // thread: the answer is small enough for the socket's send buffer.
  void Refuse(tcp::socket socket) {
    auto now = Clock::now();
    if (refused++ == 0 || now - limit_logged_at > std::chrono::minutes(1)) {
      Logf("http: %zu connections open, the limit; refused %zu so far", max_connections, refused);
      limit_logged_at = now;
    }
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
        "too many connections";
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Spawn(tcp::socket socket) {
    uint64_t id;
    {
      std::lock_guard lock(conns_mu);
      if (stopping) return;
      id = ++next_conn;
      conns[id] = socket.native_handle();
      ++live_threads;
    }
    // The socket lives on the heap so that nothing of it is left in the
    // thread's closure once the count drops and the server may go away.
    auto holder = std::make_unique<tcp::socket>(std::move(socket));
    try {
      std::thread([this, id, holder = std::move(holder)]() mutable {
        ServeConnection(id, std::move(*holder));
        holder.reset();
        std::lock_guard lock(conns_mu);
        --live_threads;
        conns_cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      Logf("http: cannot start a connection thread: %s", e.what());
      std::lock_guard lock(conns_mu);
      conns.erase(id);
      --live_threads;
      conns_cv.notify_all();
    }
  }

  // --- one HTTP connection (on its own thread) ---

  void Unregister(uint64_t id) {
    std::lock_guard lock(conns_mu);
    conns.erase(id);
  }

  // Reads the next request of a connection within the time limits. `first`:
  // the connection's first request, whose header time counts from now.
  ReadEnd ReadRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                      bhttp::request_parser<bhttp::string_body>& parser, bool first,
                      beast::error_code& ec) {
    DeadlineReader reader(socket);
    if (!first && buffer.size() == 0) {
      // A kept-alive connection between requests.
      reader.SetLimit(options.idle_timeout);
      if (!reader.WaitReadable(ec)) return ReadEnd::kQuiet;
    }
    reader.SetLimit(options.header_timeout);
    bhttp::read_header(reader, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
        bhttp::write(socket, cont, ec);
        if (ec) return ReadEnd::kQuiet;
      }
      reader.SetLimit(options.body_timeout);
      bhttp::read(reader, buffer, parser, ec);
    }
    if (ec == net::error::timed_out)
      return parser.got_some() || buffer.size() > 0 ? ReadEnd::kTimeout : ReadEnd::kQuiet;
    return ReadEnd::kRequest;
  }

  // False when the Host header names a host that the check refuses.
  bool HostPermitted(const Request& request) const {
    if (!host_check_on) return true;
    std::string host = request.Header("Host");
    return host.empty() || host_check.Allows(host);
  }

  void ServeConnection(uint64_t id, tcp::socket socket) {
    beast::flat_buffer buffer;
    bool linger = false;
    for (bool first = true;; first = false) {
      beast::error_code ec;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      ReadEnd end = ReadRequest(socket, buffer, parser, first, ec);
      if (end == ReadEnd::kQuiet) break;
      if (end == ReadEnd::kTimeout) {
        WriteResponse(socket, TextResponse(408, "408 Request Timeout"), 11, false, false);
        break;
      }
      if (ec) {
        // Parse failures are answered; a peer that went away is not.
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          Response r;
          if (ec == bhttp::error::body_limit) {
            r = MessageResponse(413, "Request Entity Too Large");
          } else if (ec == bhttp::error::header_limit) {
            r = TextResponse(431, "431 Request Header Fields Too Large");
          } else {
            r = TextResponse(400, "400 Bad Request");
          }
          WriteResponse(socket, r, 11, false, false);
          linger = true;
        }
        break;
      }

      BeastRequest req = parser.release();
      Request request = ToRequest(req);
      bool keep = req.keep_alive();
      unsigned version = req.version();

      if (!HostPermitted(request)) {
        Response r;
        r.status = 403;
        r.body = "{\"error\":\"forbidden host\"}\n";
        if (!WriteResponse(socket, r, version, keep, request.method == "HEAD") || !keep) break;
        continue;
      }

      // The WebSocket endpoint.
      if (!options.websocket_pattern.empty()) {
        Router::Match wm = ws_router.Find(request.method, request.path);
        if (wm.handler) {
          if (!websocket::is_upgrade(req)) {
            Response r = TextResponse(400, "Bad Request\n");
            r.headers.emplace_back("Sec-WebSocket-Version", "13");
            if (!WriteResponse(socket, r, version, keep, false) || !keep) break;
            continue;
          }
          if (!OriginAllowed(request.Header("Origin"), request.Header("Host"))) {
            WriteResponse(socket, TextResponse(403, "Forbidden\n"), version, false, false);
            break;
          }
          request.params = std::move(wm.params);
          if (auto refused = CheckUpgrade(request)) {
            WriteResponse(socket, *refused, version, false, false);
            break;
          }
          Unregister(id);
          auto session = WsSession::Create(std::move(socket), ws_shared);
          session->Start(std::move(req), std::move(request));
          return;
        }
        if (wm.method_mismatch && !router.Find(request.method, request.path).handler) {
          if (!WriteResponse(socket, MessageResponse(405, "Method Not Allowed"), version, keep,
                             request.method == "HEAD") ||
              !keep)
            break;
          continue;
        }
      }

      bool head = request.method == "HEAD";
      request.body = std::move(req.body());
      Response r = Dispatch(request);
      if (!WriteResponse(socket, r, version, keep, head) || !keep) break;
    }
    Unregister(id);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (linger) Drain(socket);
    socket.close(ec);
  }

  // The handlers' say on an upgrade: a response refuses it.
  std::optional<Response> CheckUpgrade(const Request& request) {
    if (!options.websocket.check) return std::nullopt;
    try {
      return options.websocket.check(request);
    } catch (const std::exception& e) {
      Logf("http: websocket check %s: %s", request.path.c_str(), e.what());
    } catch (...) {
      Logf("http: websocket check %s failed", request.path.c_str());
    }
    return MessageResponse(500, "Internal Server Error");
  }

  Response Dispatch(Request& request) {
    bool head = request.method == "HEAD";
    Router::Match m = router.Find(request.method, request.path);
    if (!m.handler && head) {
      Router::Match g = router.Find("GET", request.path);
      if (g.handler) m = std::move(g);
    }
    if (m.handler) {
      request.params = std::move(m.params);
      try {
        return (*m.handler)(request);
      } catch (const std::exception& e) {
        Logf("http: panic serving %s %s: %s", request.method.c_str(), request.path.c_str(),
             e.what());
      } catch (...) {
        Logf("http: panic serving %s %s", request.method.c_str(), request.path.c_str());
      }
      return MessageResponse(500, "Internal Server Error");
    }
    if (m.method_mismatch) return MessageResponse(405, "Method Not Allowed");
    if (router.UnderNotFoundPrefix(request.path))
      return MessageResponse(404, "Not Found");
    if (request.method == "GET" || head) {
      try {
        return ServeStatic(options.static_root, request.path, true);
      } catch (const std::exception& e) {
        Logf("http: static %s: %s", request.path.c_str(), e.what());
        return MessageResponse(500, "Internal Server Error");
      }
    }
    return MessageResponse(405, "Method Not Allowed");
  }

  // False when the write failed.
  static bool WriteResponse(tcp::socket& socket, const Response& r, unsigned version, bool keep,
                            bool head) {
    beast::error_code ec;
    auto fill = [&](auto& res) {
      res.result(static_cast<unsigned>(r.status));
      if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
      for (const auto& [k, v] : r.headers) {
        if (beast::iequals(k, "Content-Length")) continue;
        if (beast::iequals(k, "Content-Type")) {
          res.set(bhttp::field::content_type, v);
        } else {
          res.insert(k, v);
        }
      }
      res.keep_alive(keep);
    };
    if (head) {
      bhttp::response<bhttp::empty_body> res;
      res.version(version);
      fill(res);
      res.content_length(r.body.size());
      bhttp::write(socket, res, ec);
    } else {
      bhttp::response<bhttp::string_body> res;
      res.version(version);
      fill(res);
      res.body() = r.body;
      res.prepare_payload();
      bhttp::write(socket, res, ec);
    }
    return !ec;
  }

  // Reads and drops what the client still sends for a short while, so that
  // closing does not reset the connection before it has read our answer.
  static void Drain(tcp::socket& socket) {
    auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    char buf[16384];
    size_t total = 0;
    while (total < (64u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      beast::error_code ec;
      size_t n = socket.read_some(net::buffer(buf), ec);
      if (ec || n == 0) break;
      total += n;
    }
  }

  const Router& router;
  ServerOptions options;
  Router ws_router;  // the WebSocket pattern alone; other paths under it are static files

  WsShared ws_shared;  // declared before ws_ioc: sessions die with ws_ioc
  net::io_context ws_ioc;
  net::executor_work_guard<net::io_context::executor_type> ws_work{ws_ioc.get_executor()};
  std::vector<std::thread> io_threads;

  net::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  net::steady_timer retry_timer{accept_ioc};
  std::optional<Error> serve_error;  // set on the accepting thread
  std::atomic<bool> stopping{false};
  // Accepting thread only: the back-off after accept failures, and the
  // connections refused at the limit (logged at most once a minute).
  size_t accept_failures = 0;
  std::chrono::milliseconds accept_delay{0};
  size_t refused = 0;
  Clock::time_point limit_logged_at{};
  size_t max_connections = 0;  // the option, bounded by the descriptor budget

  // Set by Listen, read by the connection threads after Serve started them.
  HostCheck host_check;
  bool host_check_on = false;
  bool loopback_only = false;

  // conns_mu guards conns (open HTTP connections → their descriptors, shut
  // down by Stop), next_conn and live_threads (connection threads still
  // running; the destructor waits for zero).
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::map<uint64_t, int> conns;
  uint64_t next_conn = 0;
  size_t live_threads = 0;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

Result<int> Server::Listen(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Fail(Sprintf("listen tcp %.*s: %.*s", static_cast<int>(addr.size()), addr.data(),
                        static_cast<int>(why.size()), why.data()));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port_text(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(port_text);
  if (port < 0 || port > 65535) return fail("unknown port");

  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  auto try_bind = [&](const tcp::endpoint& ep, bool dual) {
    beast::error_code e;
    acceptor.close(e);
    acceptor.open(ep.protocol(), e);
    if (e) return e;
    acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (dual) acceptor.set_option(net::ip::v6_only(false), e);
    acceptor.bind(ep, e);
    if (!e) acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) acceptor.close();
    return e;
  };
  if (host.empty()) {
    ec = try_bind(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true);
    if (ec) ec = try_bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), false);
  } else {
    auto address = net::ip::make_address(host, ec);
    if (!ec) {
      ec = try_bind(tcp::endpoint(address, static_cast<unsigned short>(port)), false);
    } else {
      tcp::resolver resolver(impl_->accept_ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (!ec && results.empty()) ec = net::error::host_not_found;
      if (!ec) ec = try_bind(*results.begin(), false);
    }
  }
  if (ec) return fail(ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  impl_->loopback_only = local.address().is_loopback();
  impl_->host_check_on = impl_->options.check_host && !impl_->host_check.AllowsAll() &&
                         (impl_->loopback_only || !impl_->options.allowed_hosts.empty());
  return static_cast<int>(local.port());
}

bool Server::LoopbackOnly() const { return impl_->loopback_only; }

Status Server::Serve() {
  if (impl_->stopping) return {};
  if (!impl_->acceptor.is_open()) return Fail("http: server is not listening");
  impl_->Accept();
  impl_->accept_ioc.run();
  if (impl_->serve_error) return Fail(*impl_->serve_error);
  return {};
}

void Server::Stop() { impl_->StopAll(); }

}  // namespace orv::http
