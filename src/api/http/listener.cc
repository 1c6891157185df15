/*
 * Opens a listening TCP socket and runs a loop with one accept outstanding at a time. Bind parses
 * the address and leaves the acceptor open, and Run posts the first Accept. OnAccept then starts a
 * session, refuses the socket, or waits through BackOff, and each of these paths leads back to
 * Accept. A lasting error or the shared stopping flag ends the loop. The counters and delays need
 * no lock because Run, Stop and the completion handlers all go through one strand.
 */
#include "api/http/listener.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>

#include "api/http/http_session.h"
#include "base/log.h"

namespace orv::http {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The server's sockets never reach a child process, whichever way it starts.
void CloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD fails only for a bad descriptor, which F_GETFD reported first.
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Accept errors after which the listener keeps going.
bool TransientAcceptError(const beast::error_code& ec) {
  // The errno values below mean something only in the system category; the same number from
  // another category would be a different error.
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

// The acceptor and the timer are built on strand_, so their handlers run there by default.
Listener::Listener(net::io_context& ioc, SessionContext& ctx, size_t max_connections,
                   std::function<void(Error)> on_fail)
    : ioc_(ioc),
      ctx_(ctx),
      max_connections_(max_connections),
      on_fail_(std::move(on_fail)),
      strand_(net::make_strand(ioc)),
      acceptor_(strand_),
      retry_timer_(strand_) {}

Result<tcp::endpoint> Listener::Bind(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Fail(Sprintf("listen tcp %.*s: %.*s", static_cast<int>(addr.size()), addr.data(),
                        static_cast<int>(why.size()), why.data()));
  };
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives "[::1]" and "8080",
  // and the brackets are then stripped.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port_text(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  // Digits only, and at most five of them, so stoi cannot throw: "99999" converts and then fails
  // the range check, while an empty or signed port leaves -1.
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(port_text);
  if (port < 0 || port > 65535) return fail("unknown port");

  beast::error_code ec;
  // Closing first lets a second attempt reopen the acceptor, since open fails on one that is
  // already open.
  auto try_bind = [&](const tcp::endpoint& ep, bool dual) {
    beast::error_code e;
    acceptor_.close(e);
    acceptor_.open(ep.protocol(), e);
    if (e) return e;
    CloseOnExec(acceptor_.native_handle());
    acceptor_.set_option(net::socket_base::reuse_address(true), e);
    if (dual) acceptor_.set_option(net::ip::v6_only(false), e);
    acceptor_.bind(ep, e);
    if (!e) acceptor_.listen(net::socket_base::max_listen_connections, e);
    if (e) acceptor_.close();
    return e;
  };
  // With no host, one IPv6 socket that also takes IPv4 is tried first, then plain IPv4. If both
  // fail, the IPv4 error is the one reported.
  if (host.empty()) {
    ec = try_bind(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true);
    if (ec) ec = try_bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), false);
  } else {
    auto address = net::ip::make_address(host, ec);
    if (!ec) {
      ec = try_bind(tcp::endpoint(address, static_cast<unsigned short>(port)), false);
    } else {
      // The lookup blocks the calling thread, and only the first address it yields is tried.
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, port_text, ec);
      if (!ec && results.empty()) ec = net::error::host_not_found;
      if (!ec) ec = try_bind(*results.begin(), false);
    }
  }
  if (ec) return fail(ec.message());
  // Asks the socket for its endpoint because port 0 lets the system choose the real port.
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return local;
}

void Listener::Run() {
  net::post(strand_, [self = shared_from_this()] { self->Accept(); });
}

void Listener::Stop() {
  // Closing on the strand keeps it from running alongside Accept. Cancelling the timer ends a
  // pending back-off.
  net::post(strand_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->retry_timer_.cancel();
  });
}

void Listener::Accept() {
  if (ctx_.stopping || !acceptor_.is_open()) return;
  // Each new socket gets its own strand, so connections don't serialize on the acceptor's.
  acceptor_.async_accept(net::make_strand(ioc_),
                         beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(beast::error_code ec, tcp::socket socket) {
  // The stopping flag must be set before Stop: closing the acceptor aborts the pending accept, and
  // that error isn't transient, so it would otherwise reach on_fail_.
  if (ctx_.stopping) return;
  if (ec) {
    if (TransientAcceptError(ec)) return BackOff(ec);
    if (on_fail_) on_fail_(Error(Sprintf("accept: %s", ec.message().c_str())));
    return;
  }
  if (accept_failures_ > 0) {
    Logf("http: accepting again after %zu failed accepts", accept_failures_);
    accept_failures_ = 0;
  }
  accept_delay_ = std::chrono::milliseconds(0);
  // Streamed fragments are small and must leave at once, not wait for the
  // peer's acknowledgement of the previous one.
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  CloseOnExec(socket.native_handle());
  // MakeRoom runs only at the limit, as it closes a connection.
  if (ctx_.table.Size() >= max_connections_ && !MakeRoom()) {
    Refuse(std::move(socket));
  } else {
    std::make_shared<HttpSession>(std::move(socket), ctx_)->Start();
  }
  Accept();
}

// At the limit: closes the connection idle the longest, if one has been idle
// long enough; the new one takes its place.
bool Listener::MakeRoom() {
  auto idle = ctx_.table.LongestIdle(ctx_.options.evict_min_idle);
  if (!idle) return false;
  idle->Evict();
  auto now = Clock::now();
  if (evicted_++ == 0 || now - evict_logged_at_ > std::chrono::minutes(1)) {
    Logf("http: %zu connections open, the limit; closed the one idle the longest (%zu so far)",
         max_connections_, evicted_);
    evict_logged_at_ = now;
  }
  return true;
}

// A transient accept failure (descriptors exhausted, …): waits 5 ms,
// doubling up to 1 s while it lasts, and logs only the first of a run.
void Listener::BackOff(const beast::error_code& ec) {
  if (accept_failures_++ == 0) Logf("http: accept error: %s; backing off", ec.message().c_str());
  // Successive failures wait 5, 10, 20 and so on to 640 ms, then 1000, as 1280 is capped. A
  // successful accept resets the delay to zero.
  accept_delay_ = accept_delay_.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(accept_delay_ * 2, std::chrono::milliseconds(1000));
  retry_timer_.expires_after(accept_delay_);
  retry_timer_.async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e && !self->ctx_.stopping) self->Accept();
  });
}

// Answers a connection past the limit with 503 and closes it: the answer is
// small enough for the socket's send buffer.
void Listener::Refuse(tcp::socket socket) {
  auto now = Clock::now();
  // The first refusal is logged at once; later ones only add to the count until a minute has
  // passed since the last log line.
  if (refused_++ == 0 || now - limit_logged_at_ > std::chrono::minutes(1)) {
    Logf("http: %zu connections open, the limit; refused %zu so far", max_connections_, refused_);
    limit_logged_at_ = now;
  }
  // Content-Length must match the body: "too many connections" is 20 bytes.
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 20\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
      "too many connections";
  beast::error_code ec;
  // Non-blocking, so a slow peer cannot hold up the accept strand. Errors are ignored because the
  // socket is closed either way.
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace orv::http
