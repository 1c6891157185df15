// The acceptor: binds the listen address, accepts connections on the I/O
// threads and starts an HttpSession for each. At the connection limit the
// connection idle the longest (at least options.evict_min_idle) is closed to
// make room; when none is idle that long the new one is answered 503.
//
// Threading: Bind before Run; Run and Stop from any thread; the accept loop
// runs on the acceptor's strand.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "api/http/connection.h"
#include "base/error.h"

namespace orv::http {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `on_fail` is called once, on an I/O thread, when accepting fails for
  // good.
  Listener(boost::asio::io_context& ioc, SessionContext& ctx, size_t max_connections,
           std::function<void(Error)> on_fail);

  // Binds "host:port" (":8080" = all interfaces, "127.0.0.1:0" = any free
  // port) and returns the bound endpoint.
  Result<boost::asio::ip::tcp::endpoint> Bind(std::string_view addr);
  void Run();
  // Closes the acceptor; no connection is accepted after it returns to the
  // strand.
  void Stop();

 private:
  void Accept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  void BackOff(const boost::beast::error_code& ec);
  bool MakeRoom();
  void Refuse(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  SessionContext& ctx_;
  const size_t max_connections_;
  std::function<void(Error)> on_fail_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  // Strand state: the back-off after accept failures, and the connections
  // refused or evicted at the limit (logged at most once a minute).
  size_t accept_failures_ = 0;
  std::chrono::milliseconds accept_delay_{0};
  size_t refused_ = 0;
  size_t evicted_ = 0;
  Clock::time_point limit_logged_at_{};
  Clock::time_point evict_logged_at_{};
};

}  // namespace orv::http
