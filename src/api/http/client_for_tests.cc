// Blocking test clients over Beast. Each object runs its own io_context on
// the calling thread: operations are started asynchronously and the context
// is run until they complete or their time runs out.
#include "api/http/client_for_tests.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <optional>

#include "base/log.h"
#include "base/text.h"

namespace orv::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Lets test code talk to a server over real sockets with plain blocking calls, in three styles:
// HTTP requests on a kept connection, raw bytes, and WebSocket messages. Each call resolves or
// reuses a connection, starts Beast operations whose handlers store an error code, and hands the
// context to RunUntil, which decides between completion and timeout. A connection has to be made
// before requests or messages are exchanged. What must survive between calls, such as buffered
// bytes and an unfinished WebSocket read, lives in the Impl structs, while the handlers of other
// operations write to locals of the running call.
constexpr auto kIoTimeout = std::chrono::seconds(30);

// Runs `ioc` until `done()` or the deadline; true when done. On a timeout
// `cut` (when given) closes the socket and the context runs until every
// handler has finished, so none outlives the locals it writes to.
bool RunUntil(net::io_context& ioc, const std::function<bool()>& done,
              std::chrono::steady_clock::duration timeout,
              const std::function<void()>& cut = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A context that ran out of work stays stopped, and later runs would return at once without
  // this.
  ioc.restart();
  while (!done()) {
    // Zero means that the deadline passed or that no work is left; either way waiting longer is
    // pointless.
    if (ioc.run_one_until(deadline) == 0) break;
  }
  // Without `cut` the unfinished operation stays queued, and a later run of the same context can
  // complete it.
  if (done() || !cut) return done();
  cut();
  ioc.restart();
  ioc.run();
  // False even if the final drain set the caller's flag: what completed there came after the cut.
  return false;
}

// Resolves synchronously, so no timeout of this code bounds it. The error_code overload turns a
// failed lookup into a Fail rather than an exception.
Result<tcp::resolver::results_type> Resolve(net::io_context& ioc, std::string_view host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
  if (ec) return Fail("resolve: " + ec.message());
  return results;
}

std::string Lower(std::string_view s) { return ToLowerAscii(s); }

}  // namespace

std::string TestResponse::Header(std::string_view name) const {
  // Walks the headers in arrival order, so of two Set-Cookie lines the first is returned; the
  // other is found only in `headers`.
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return "";
}

// ---------------------------------------------------------------------------

struct HttpTestClient::Impl {
  // Declared first and so destroyed last: the stream uses this context's executor.
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Kept across requests because a read may take in bytes beyond the current response, which the
  // next parser must see first.
  beast::flat_buffer buffer;
  std::string host;
  bool server_closed = false;
};

HttpTestClient::HttpTestClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
HttpTestClient::~HttpTestClient() = default;

Status HttpTestClient::Connect(std::string_view host, int port) {
  auto results = ORV_TRY(Resolve(impl_->ioc, host, port));
  std::optional<beast::error_code> result;
  impl_->stream.expires_after(kIoTimeout);
  impl_->stream.async_connect(results,
                              [&](beast::error_code ec, const tcp::endpoint&) { result = ec; });
  // The stream's own limit of 30 s normally fires first and arrives as an error code in `result`;
  // RunUntil's 60 s are a backstop that closes the socket.
  if (!RunUntil(
          impl_->ioc, [&] { return result.has_value(); }, kIoTimeout + kIoTimeout,
          [&] { impl_->stream.close(); }))
    return Fail("connect: timeout");
  if (*result) return Fail("connect: " + result->message());
  impl_->host = std::string(host) + ":" + std::to_string(port);
  impl_->server_closed = false;
  return {};
}

Result<TestResponse> HttpTestClient::Do(
    std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, impl_->host);
  // insert appends instead of replacing, so a Host given by the caller goes out in addition to the
  // one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  // A POST or PUT with an empty body still gets "Content-Length: 0"; a GET without a body gets no
  // length. Running after the caller's headers, prepare_payload overrides a Content-Length among
  // them.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = std::string(body);
    req.prepare_payload();
  }

  std::optional<beast::error_code> wrote;
  impl_->stream.expires_after(kIoTimeout);
  bhttp::async_write(impl_->stream, req, [&](beast::error_code ec, size_t) { wrote = ec; });
  if (!RunUntil(
          impl_->ioc, [&] { return wrote.has_value(); }, kIoTimeout + kIoTimeout,
          [&] { impl_->stream.close(); }))
    return Fail("write: timeout");
  if (*wrote) return Fail("write: " + wrote->message());

  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default size limit, so that large answers can be read whole.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length but carries no body; without this the parser
  // would wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  std::optional<beast::error_code> read;
  impl_->stream.expires_after(kIoTimeout);
  bhttp::async_read(impl_->stream, impl_->buffer, parser,
                    [&](beast::error_code ec, size_t) { read = ec; });
  if (!RunUntil(
          impl_->ioc, [&] { return read.has_value(); }, kIoTimeout + kIoTimeout,
          [&] { impl_->stream.close(); }))
    return Fail("read: timeout");
  if (*read) return Fail("read: " + read->message());

  auto& res = parser.get();
  TestResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), f.value());
  out.body = std::move(res.body());
  // Taken from the response's version and Connection header, not from the socket: "Connection:
  // close" makes it true even before the peer's end of stream is seen.
  impl_->server_closed = !res.keep_alive();
  return out;
}

bool HttpTestClient::ServerClosed() const { return impl_->server_closed; }

void HttpTestClient::Close() {
  beast::error_code ec;
  // The error is dropped on purpose: the socket may be unconnected or already closed by the peer.
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->stream.close();
}

Result<std::string> RawExchangeForTests(std::string_view host, int port, std::string_view bytes,
                                        std::chrono::milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  auto results = ORV_TRY(Resolve(ioc, host, port));
  std::optional<beast::error_code> step;
  stream.expires_after(timeout);
  stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) { step = ec; });
  RunUntil(ioc, [&] { return step.has_value(); }, timeout + timeout, [&] { stream.close(); });
  if (!step || *step) return Fail("connect failed");

  // Write and read at the same time: the server may answer (and close)
  // before it has read everything.
  std::string out;
  // Separate results, since either direction may finish first and the wait below needs both.
  std::optional<beast::error_code> wrote, read_end;
  std::array<char, 16384> chunk;
  // Each completion starts the next read through the context, so the calls don't nest. The lambda
  // refers to itself and to locals by reference, which holds because RunUntil drains the handlers
  // before this function returns.
  std::function<void()> read_more = [&] {
    stream.async_read_some(net::buffer(chunk), [&](beast::error_code ec, size_t n) {
      // Appended before the error is looked at, so bytes delivered along with an error are kept.
      out.append(chunk.data(), n);
      if (ec) {
        read_end = ec;
        return;
      }
      read_more();
    });
  };
  // One deadline for the whole exchange, not for each read.
  stream.expires_after(timeout);
  net::async_write(stream, net::buffer(bytes.data(), bytes.size()),
                   [&](beast::error_code ec, size_t) {
                     wrote = ec;
                     beast::error_code ignored;
                     // Ends only the sending side: the server sees the end of the input while its
                     // answer can still be read.
                     stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                   });
  read_more();
  // The result is ignored because a timeout is a normal end here: a server that keeps the
  // connection open yields what it sent within `timeout`.
  RunUntil(
      ioc, [&] { return read_end.has_value() && wrote.has_value(); }, timeout,
      [&] { stream.close(); });
  return out;
}

// ---------------------------------------------------------------------------

struct WsTestClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  int refused_status = 0;
  // Zero leaves the system's default size.
  int receive_buffer = 0;
  bool open = false;

  // A read that may outlive the Read call that started it.
  bool read_pending = false;
  // Can become true while another call, such as Write, runs the context; the message then waits in
  // `buffer` for the next Read.
  bool read_done = false;
  beast::error_code read_ec;
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
WsTestClient::~WsTestClient() = default;

void WsTestClient::SetReceiveBuffer(int bytes) { impl_->receive_buffer = bytes; }

int WsTestClient::refused_status() const { return impl_->refused_status; }

Status WsTestClient::Connect(std::string_view host, int port, std::string_view path,
                             std::string_view origin) {
  auto& im = *impl_;
  im.refused_status = 0;
  auto results = ORV_TRY(Resolve(im.ioc, host, port));
  auto& tcp_layer = beast::get_lowest_layer(im.ws);
  beast::error_code ec;
  if (im.receive_buffer > 0) {
    // The option must be set on an open socket before it connects, as the TCP window is negotiated
    // then. Connecting to the whole list would reopen the socket for each address and lose the
    // option, so only the first address is tried.
    tcp::endpoint first = *results.begin();
    tcp_layer.socket().open(first.protocol(), ec);
    if (!ec)
      tcp_layer.socket().set_option(net::socket_base::receive_buffer_size(im.receive_buffer), ec);
    if (ec) return Fail("socket: " + ec.message());
    std::optional<beast::error_code> done;
    tcp_layer.expires_after(kIoTimeout);
    tcp_layer.async_connect(first, [&](beast::error_code e) { done = e; });
    RunUntil(
        im.ioc, [&] { return done.has_value(); }, kIoTimeout + kIoTimeout,
        [&] { tcp_layer.close(); });
    if (!done || *done) return Fail("connect failed");
  } else {
    std::optional<beast::error_code> done;
    tcp_layer.expires_after(kIoTimeout);
    tcp_layer.async_connect(results, [&](beast::error_code e, const tcp::endpoint&) { done = e; });
    RunUntil(
        im.ioc, [&] { return done.has_value(); }, kIoTimeout + kIoTimeout,
        [&] { tcp_layer.close(); });
    if (!done || *done) return Fail("connect failed");
  }

  std::string origin_text(origin);
  // Runs when the handshake request is built and holds its own copy of the origin.
  im.ws.set_option(websocket::stream_base::decorator([origin_text](websocket::request_type& req) {
    if (!origin_text.empty()) req.set(bhttp::field::origin, origin_text);
  }));
  websocket::response_type res;
  std::optional<beast::error_code> done;
  std::string host_header = std::string(host) + ":" + std::to_string(port);
  im.ws.async_handshake(res, host_header, std::string(path),
                        [&](beast::error_code e) { done = e; });
  RunUntil(
      im.ioc, [&] { return done.has_value(); }, kIoTimeout + kIoTimeout,
      [&] { tcp_layer.close(); });
  if (!done) return Fail("websocket handshake: timeout");
  if (*done) {
    // The server answered, but not with a switch to WebSocket. `res` holds that answer, so a 403
    // gives refused_status() 403 and the message "websocket handshake: status 403".
    if (*done == websocket::error::upgrade_declined) {
      im.refused_status = static_cast<int>(res.result_int());
      return Fail(Sprintf("websocket handshake: status %d", im.refused_status));
    }
    return Fail("websocket handshake: " + done->message());
  }
  // The 30 s limit set before connecting would otherwise still apply and end a later Read that
  // waits longer.
  tcp_layer.expires_never();
  im.open = true;
  return {};
}

Result<std::string> WsTestClient::Read() { return Read(std::chrono::hours(24)); }

Result<std::string> WsTestClient::Read(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  // A read left pending can still be collected after Close, which lets it finish: its message or
  // error is returned once, and the next call fails here.
  if (!im.open && !im.read_pending) return Fail("websocket read: not connected");
  if (!im.read_pending) {
    im.read_pending = true;
    im.read_done = false;
    // Captures only the Impl, never locals of this call, because the handler may run after a
    // timed-out Read has returned.
    im.ws.async_read(im.buffer, [&im](beast::error_code ec, size_t) {
      im.read_done = true;
      im.read_ec = ec;
    });
  }
  // No `cut` here: closing the socket would destroy the pending read that the next call continues.
  if (!RunUntil(im.ioc, [&] { return im.read_done; }, timeout))
    return Fail("websocket read: timeout", ErrorCode::kNotFound);
  im.read_pending = false;
  if (im.read_ec) {
    im.open = false;
    return Fail("websocket read: " + im.read_ec.message());
  }
  std::string msg = beast::buffers_to_string(im.buffer.data());
  // async_read appends to the buffer; without this "abc" followed by "de" would be returned as
  // "abcde".
  im.buffer.consume(im.buffer.size());
  return msg;
}

Status WsTestClient::Write(std::string_view text) {
  auto& im = *impl_;
  if (!im.open) return Fail("websocket write: not connected");
  std::optional<beast::error_code> done;
  im.ws.text(true);
  im.ws.async_write(net::buffer(text.data(), text.size()),
                    [&](beast::error_code ec, size_t) { done = ec; });
  if (!RunUntil(
          im.ioc, [&] { return done.has_value(); }, kIoTimeout,
          [&] { beast::get_lowest_layer(im.ws).close(); })) {
    // The timeout closed the socket, so later writes must fail at once.
    im.open = false;
    return Fail("websocket write: timeout");
  }
  if (*done) return Fail("websocket write: " + done->message());
  return {};
}

void WsTestClient::Close() {
  auto& im = *impl_;
  if (im.open) {
    im.open = false;
    std::optional<beast::error_code> done;
    beast::get_lowest_layer(im.ws).expires_after(std::chrono::seconds(3));
    im.ws.async_close(websocket::close_code::normal, [&](beast::error_code ec) { done = ec; });
    // Waits for a pending read as well, since its handler touches the Impl. Should the peer not
    // answer the close, the socket is cut after five seconds.
    RunUntil(
        im.ioc, [&] { return done.has_value() && (!im.read_pending || im.read_done); },
        std::chrono::seconds(5), [&] { beast::get_lowest_layer(im.ws).close(); });
  }
  // Also reached when no handshake was ever made; with the socket closed, the run below has
  // nothing left to wait for.
  beast::get_lowest_layer(im.ws).close();
  // Let cancelled handlers run while the objects they touch are alive.
  im.ioc.restart();
  im.ioc.run();
}

}  // namespace orv::http
