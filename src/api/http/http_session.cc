#include "api/http/http_session.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <exception>

#include "api/http/static_files.h"
#include "api/http/websocket_session.h"
#include "base/log.h"

namespace orv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How long a connection that is closed after an error keeps reading what the
// client still sends, so that the error response is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64u << 20;
// Answers up to this size are written without drawing on the answers' budget.
constexpr size_t kSmallAnswer = 64 * 1024;
// The socket send buffer of a connection that writes a large answer (the
// kernel doubles it).
constexpr int kLargeAnswerSendBuffer = 256 * 1024;
// A body this large gives its memory back to the system once handled (as
// does every request that changes state).
constexpr size_t kTrimAfter = 8u << 20;

// jemalloc's control call when the server is linked with it (a weak
// reference: null with the system allocator).
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));

// Gives the heap's free memory back to the system now, rather than after the
// allocator's own delay.
void GiveMemoryBack() {
  if (mallctl != nullptr) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // all arenas
  } else {
    ::malloc_trim(0);
  }
}

Request ToRequest(const bhttp::request<bhttp::string_body>& req) {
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

Response BusyResponse(std::string_view what) {
  Response r;
  r.status = 503;
  r.body = "{\"error\":\"server busy: " + std::string(what) + "; try again later\"}\n";
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace

HttpSession::HttpSession(tcp::socket socket, SessionContext& ctx)
    : socket_(std::move(socket)),
      ctx_(ctx),
      timer_(socket_.get_executor()),
      write_timer_(socket_.get_executor()) {}

void HttpSession::Start() {
  table_id_ = ctx_.table.Add(weak_from_this());
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
}

void HttpSession::Cut() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kClosed) return;
    beast::error_code ec;
    self->socket_.close(ec);  // what is pending ends with an error
    if (self->phase_ == Phase::kBusy) self->Close(false);
  });
}

void HttpSession::GoAway() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->going_away_ = true;
    if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHeader ||
        self->phase_ == Phase::kBody) {
      beast::error_code ec;
      self->socket_.close(ec);
    }
  });
}

void HttpSession::ArmTimer(Clock::time_point deadline) {
  uint64_t gen = ++timer_gen_;
  timer_.expires_at(deadline);
  timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->timed_out_ = true;
    beast::error_code e;
    self->socket_.cancel(e);
  });
}

void HttpSession::DisarmTimer() {
  ++timer_gen_;
  timer_.cancel();
}

// A kept-alive connection between requests: waits for the next one's first
// byte within the idle limit.
void HttpSession::WaitRequest() {
  if (buffer_.size() > 0) return ReadHeader();
  phase_ = Phase::kIdle;
  if (going_away_) return Close(false);
  timed_out_ = false;
  if (ctx_.options.idle_timeout.count() > 0) ArmTimer(Clock::now() + ctx_.options.idle_timeout);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->DisarmTimer();
    if (ec || self->timed_out_ || self->going_away_) return self->Close(false);
    self->ReadHeader();
  });
}

void HttpSession::ReadHeader() {
  phase_ = Phase::kHeader;
  timed_out_ = false;
  parser_.emplace();
  parser_->body_limit(ctx_.options.body_limit);
  if (ctx_.options.header_timeout.count() > 0) ArmTimer(Clock::now() + ctx_.options.header_timeout);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           beast::bind_front_handler(&HttpSession::OnHeader, shared_from_this()));
}

void HttpSession::OnHeader(beast::error_code ec, size_t n) {
  DisarmTimer();
  if (n > 0) Touch();
  if (timed_out_) {
    if (parser_->got_some() || buffer_.size() > 0) {
      linger_ = false;
      return Answer(TextResponse(408, "408 Request Timeout"), 11, false, false);
    }
    return Close(false);
  }
  if (ec) {
    // Parse failures are answered; a peer that went away is not.
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && !going_away_) {
      Response r;
      if (ec == bhttp::error::body_limit) {
        r = MessageResponse(413, "Request Entity Too Large");
      } else if (ec == bhttp::error::header_limit) {
        r = TextResponse(431, "431 Request Header Fields Too Large");
      } else {
        r = TextResponse(400, "400 Bad Request");
      }
      linger_ = true;
      return Answer(std::move(r), 11, false, false);
    }
    return Close(false);
  }
  // The Host check and the access rule answer before any body is read.
  if (auto early = EarlyAnswer()) {
    const auto& h = parser_->get();
    bool more = !parser_->is_done();
    linger_ = more;
    return Answer(std::move(*early), h.version(), h.keep_alive() && !more && !going_away_,
                  h.method() == bhttp::verb::head);
  }
  if (parser_->is_done()) return OnRequest();

  // A body follows. Its declared size is taken from the budget of bodies in
  // flight at once (a chunked one's as it comes).
  auto length = parser_->content_length();
  if (length && !body_hold_.TakeMore(ctx_.request_bytes, static_cast<size_t>(*length))) {
    Logf("http: %zu bytes of request bodies in flight; refusing %llu more",
         ctx_.request_bytes.used(), static_cast<unsigned long long>(*length));
    linger_ = true;
    return Answer(BusyResponse("too many request bytes in flight"), parser_->get().version(), false,
                  false);
  }
  if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code e, size_t) {
                       if (e) return self->Close(false);
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void HttpSession::ReadBody() {
  phase_ = Phase::kBody;
  timed_out_ = false;
  auto now = Clock::now();
  body_deadline_ = ctx_.options.body_timeout.count() > 0 ? now + ctx_.options.body_timeout
                                                         : Clock::time_point::max();
  window_end_ = now;
  window_bytes_ = window_need_ = 0;
  body_read_ = 0;
  OnBody({}, 0);
}

// The body keeps coming while every window brings what it needs.
void HttpSession::OnBody(beast::error_code ec, size_t n) {
  if (timed_out_) {
    DisarmTimer();
    return Answer(TextResponse(408, "408 Request Timeout"), 11, false, false);
  }
  if (ec) {
    DisarmTimer();
    return OnHeader(ec, 0);  // the same answers for the same errors
  }
  if (n > 0) Touch();
  body_read_ += n;
  window_bytes_ += n;
  if (!parser_->content_length() && n > 0 && !body_hold_.TakeMore(ctx_.request_bytes, n)) {
    DisarmTimer();
    linger_ = true;
    return Answer(BusyResponse("too many request bytes in flight"), parser_->get().version(), false,
                  false);
  }
  if (parser_->is_done()) {
    DisarmTimer();
    return OnRequest();
  }
  auto now = Clock::now();
  if (window_bytes_ >= window_need_ || window_end_ <= now) {
    // A new window: the next body_min_bytes (or the rest) within body_window.
    size_t need = ctx_.options.body_min_bytes;
    if (auto length = parser_->content_length(); length && *length > body_read_)
      need = static_cast<size_t>(std::min<uint64_t>(need, *length - body_read_));
    window_need_ = need;
    window_bytes_ = 0;
    window_end_ = ctx_.options.body_window.count() > 0 ? now + ctx_.options.body_window
                                                       : Clock::time_point::max();
    auto deadline = std::min(window_end_, body_deadline_);
    if (deadline != Clock::time_point::max()) ArmTimer(deadline);
  }
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::OnBody, shared_from_this()));
}

void HttpSession::OnRequest() {
  phase_ = Phase::kBusy;
  bhttp::request<bhttp::string_body> req = parser_->release();
  parser_.reset();
  Request request = ToRequest(req);
  bool keep = req.keep_alive() && !going_away_;
  unsigned version = req.version();
  bool head = request.method == "HEAD";

  // The WebSocket endpoint.
  if (!ctx_.options.websocket_pattern.empty()) {
    Router::Match wm = ctx_.ws_router.Find(request.method, request.path);
    if (wm.handler) {
      if (!boost::beast::websocket::is_upgrade(req)) {
        Response r = TextResponse(400, "Bad Request\n");
        r.headers.emplace_back("Sec-WebSocket-Version", "13");
        return Answer(std::move(r), version, keep, false);
      }
      if (!OriginAllowed(request.Header("Origin"), request.Header("Host")))
        return Answer(TextResponse(403, "Forbidden\n"), version, false, false);
      request.params = std::move(wm.params);
      if (auto refused = CheckUpgrade(request))
        return Answer(std::move(*refused), version, false, false);
      body_hold_.Release();
      phase_ = Phase::kClosed;
      DisarmTimer();
      ctx_.table.Remove(table_id_);
      auto session = WebSocketSession::Create(beast::tcp_stream(std::move(socket_)), ctx_);
      session->Start(std::move(req), std::move(request));
      return;
    }
    if (wm.method_mismatch && !ctx_.router.Find(request.method, request.path).handler)
      return Answer(MessageResponse(405, "Method Not Allowed"), version, keep, head);
  }

  request.body = std::move(req.body());
  req = {};
  SetBusy(true);
  auto task = [self = shared_from_this(), request = std::move(request),
               hold = std::move(body_hold_), version, keep, head]() mutable {
    Response r = self->Dispatch(request);
    // What a large body, or a request that loaded definitions (a room, a
    // team), took from the heap goes back to the system.
    bool trim = hold.bytes() >= kTrimAfter || (request.method != "GET" && request.method != "HEAD");
    request = {};
    hold.Release();
    if (trim) GiveMemoryBack();
    net::post(self->socket_.get_executor(),
              [self, r = std::move(r), version, keep, head]() mutable {
                self->SetBusy(false);
                self->Answer(std::move(r), version, keep, head);
              });
  };
  if (!ctx_.pool.Post(std::move(task))) {
    SetBusy(false);
    Close(false);
  }
}

// A refused Host, a request without a valid access token, or a page opened
// with ?token=: the answer to give at once, from the header alone.
std::optional<Response> HttpSession::EarlyAnswer() {
  const auto& h = parser_->get();
  if (ctx_.host_check_on) {
    std::string_view host = h[bhttp::field::host];
    if (!host.empty() && !ctx_.host_check.Allows(host)) {
      Response r;
      r.status = 403;
      r.body = "{\"error\":\"forbidden host\"}\n";
      return r;
    }
  }
  if (!ctx_.access.on()) return std::nullopt;
  std::string_view target = h.target();
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::string cookies;
  for (auto it = h.find(bhttp::field::cookie); it != h.end() && it->name() == bhttp::field::cookie;
       ++it) {
    if (!cookies.empty()) cookies += "; ";
    cookies += it->value();
  }
  AccessDecision d =
      ctx_.access.Decide({h.method_string(), path, query, h[bhttp::field::authorization], cookies});
  if (d.failed) {
    ctx_.refusals.Note(Sprintf("http: %s from %s: %.*s %s",
                               d.kind == AccessDecision::kRefuse
                                   ? "request without a valid access token"
                                   : "a wrong access token",
                               Peer().c_str(), static_cast<int>(h.method_string().size()),
                               h.method_string().data(), Quote(path).c_str()));
  }
  if (d.kind == AccessDecision::kAllow) return std::nullopt;
  Response r;
  r.headers.emplace_back("Cache-Control", "no-store");
  if (d.kind == AccessDecision::kRefuse) {
    r.status = 401;
    r.body = "{\"error\":\"unauthorized\"}\n";
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  r.status = 302;
  r.content_type.clear();
  r.headers.emplace_back("Location", d.location);
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  if (!d.set_cookie.empty()) r.headers.emplace_back("Set-Cookie", d.set_cookie);
  return r;
}

std::string HttpSession::Peer() const {
  beast::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return "an unknown peer";
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

void RefusalLog::Note(const std::string& line) {
  LogLimit::Verdict v;
  {
    MutexLock lock(mu_);
    v = limit_.Take(LogLimit::Clock::now());
  }
  if (!v.log) return;
  if (v.dropped > 0) Log("http: " + DroppedLinesText(v.dropped) + " (refused requests)");
  Log(line);
}

// The handlers' say on an upgrade: a response refuses it.
std::optional<Response> HttpSession::CheckUpgrade(const Request& request) const {
  if (!ctx_.options.websocket.check) return std::nullopt;
  try {
    return ctx_.options.websocket.check(request);
  } catch (const std::exception& e) {
    Logf("http: websocket check %s: %s", request.path.c_str(), e.what());
  } catch (...) {
    Logf("http: websocket check %s failed", request.path.c_str());
  }
  return MessageResponse(500, "Internal Server Error");
}

// On a worker.
Response HttpSession::Dispatch(Request& request) const {
  bool head = request.method == "HEAD";
  const Router& router = ctx_.router;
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
      Logf("http: panic serving %s %s: %s", request.method.c_str(), request.path.c_str(), e.what());
    } catch (...) {
      Logf("http: panic serving %s %s", request.method.c_str(), request.path.c_str());
    }
    return MessageResponse(500, "Internal Server Error");
  }
  if (m.method_mismatch) return MessageResponse(405, "Method Not Allowed");
  if (router.UnderNotFoundPrefix(request.path)) return MessageResponse(404, "Not Found");
  if (request.method == "GET" || head) {
    try {
      return ServeStatic(ctx_.options.static_root, request.path, true);
    } catch (const std::exception& e) {
      Logf("http: static %s: %s", request.path.c_str(), e.what());
      return MessageResponse(500, "Internal Server Error");
    }
  }
  return MessageResponse(405, "Method Not Allowed");
}

void HttpSession::Answer(Response r, unsigned version, bool keep, bool head) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kWriting;
  if (going_away_) keep = false;
  BudgetHold hold;
  if (!r.file && !head && r.body.size() > kSmallAnswer) {
    if (!hold.TakeMore(ctx_.answer_bytes, r.body.size())) {
      Logf("http: %zu bytes of answers wait to be written; refusing one of %zu",
           ctx_.answer_bytes.used(), r.body.size());
      r = BusyResponse("too many answers waiting to be written");
    }
  }
  if (!small_send_buffer_ && !head && (r.file || r.body.size() > kSmallAnswer)) {
    // The kernel's buffer for a large answer stays small, so that a peer
    // that does not read holds little of the machine's memory (and of the
    // I/O threads' time filling it).
    small_send_buffer_ = true;
    beast::error_code e;
    socket_.set_option(net::socket_base::send_buffer_size(kLargeAnswerSendBuffer), e);
  }
  res_ = std::make_unique<bhttp::response<PieceBody>>();
  auto& res = *res_;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
    if (beast::iequals(k, "Content-Type")) {
      res.set(bhttp::field::content_type, v);
    } else {
      res.insert(k, v);
    }
  }
  if (r.file) {
    if (head) {
      // No body, so neither a length nor chunks.
    } else if (version >= 11) {
      res.chunked(true);
    } else {
      keep = false;  // the body ends where the connection does
    }
    if (!head) res.body() = std::make_shared<FileSource>(std::move(r.file));
  } else {
    res.content_length(r.body.size());
    if (!head) res.body() = std::make_shared<StringSource>(std::move(r.body), std::move(hold));
  }
  res.keep_alive(keep);
  keep_ = keep;
  sr_ = std::make_unique<bhttp::response_serializer<PieceBody>>(res);
  WriteSome();
}

// Each piece must leave within the write limit. A peer that takes nothing
// for that long is reset, so that the kernel drops what it still holds for
// it instead of keeping it for a peer that will not read.
void HttpSession::WriteSome() {
  if (ctx_.options.write_stall_time.count() > 0) {
    uint64_t gen = ++write_gen_;
    write_timer_.expires_after(ctx_.options.write_stall_time);
    write_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->write_gen_ || self->phase_ != Phase::kWriting) return;
      Logf("http: a peer took nothing of its answer for %llds, closing",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::seconds>(self->ctx_.options.write_stall_time)
                   .count()));
      beast::error_code e;
      self->socket_.set_option(net::socket_base::linger(true, 0), e);
      self->socket_.close(e);
    });
  }
  bhttp::async_write_some(socket_, *sr_,
                          beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this()));
}

void HttpSession::OnWrite(beast::error_code ec, size_t n) {
  ++write_gen_;
  write_timer_.cancel();
  if (n > 0) Touch();
  if (ec) return Close(false);
  if (!sr_->is_done()) return WriteSome();
  sr_.reset();
  res_.reset();
  if (!keep_ || going_away_) return Close(linger_);
  first_ = false;
  WaitRequest();
}

void HttpSession::Close(bool linger) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  DisarmTimer();
  ctx_.table.Remove(table_id_);
  body_hold_.Release();
  sr_.reset();
  res_.reset();
  parser_.reset();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!linger || !socket_.is_open() || ctx_.stopping) {
    socket_.close(ec);
    return;
  }
  // Reads and drops what the client still sends for a short while, so that
  // closing does not reset the connection before it has read our answer.
  drain_buf_ = std::make_unique<char[]>(16384);
  drained_ = 0;
  timed_out_ = false;
  ArmTimer(Clock::now() + kLingerTime);
  Drain();
}

void HttpSession::Drain() {
  socket_.async_read_some(
      net::buffer(drain_buf_.get(), 16384),
      [self = shared_from_this()](beast::error_code ec, size_t n) {
        self->drained_ += n;
        if (ec || n == 0 || self->timed_out_ || self->drained_ >= kLingerBytes) {
          self->DisarmTimer();
          beast::error_code e;
          self->socket_.close(e);
          return;
        }
        self->Drain();
      });
}

}  // namespace orv::http
