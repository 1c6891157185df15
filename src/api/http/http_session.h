// One HTTP connection: its requests read asynchronously on the connection's
// strand of the I/O threads, each handled on the worker pool, its answer
// posted back and written in pieces.
//
// Bounds (ServerOptions): the header within header_timeout (from the
// connection's start, or from the first byte of a later request); a body
// that brings at least body_min_bytes (or all that is left of it) in every
// body_window and ends within body_timeout; a kept-alive connection's next
// request within idle_timeout; a write that makes no progress for
// write_stall_time closes the connection; bodies draw on the request bytes
// budget and large in-memory answers on the answer bytes budget (503 when
// either is spent).
//
// Threading: Start, Cut and GoAway from any thread; everything else on the
// strand, except the handler, which runs on a worker and touches only its
// own request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/http/connection.h"
#include "api/http/piece_body.h"

namespace orv::http {

class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, SessionContext& ctx);
  // Registers the connection and starts reading its first request.
  void Start();
  void Cut() override;
  void GoAway() override;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void WaitRequest();
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec, size_t n);
  void ReadBody();
  void OnBody(boost::beast::error_code ec, size_t n);
  void ArmTimer(Clock::time_point deadline);
  void DisarmTimer();
  void OnRequest();
  void Answer(Response r, unsigned version, bool keep, bool head);
  void WriteSome();
  void OnWrite(boost::beast::error_code ec, size_t n);
  void Close(bool linger);
  void Drain();
  Response Dispatch(Request& request) const;
  std::optional<Response> CheckUpgrade(const Request& request) const;
  std::optional<Response> EarlyAnswer();
  std::string Peer() const;

  enum class Phase { kIdle, kHeader, kBody, kBusy, kWriting, kClosed };

  boost::asio::ip::tcp::socket socket_;
  SessionContext& ctx_;
  uint64_t table_id_ = 0;

  // Strand state.
  Phase phase_ = Phase::kHeader;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  boost::asio::steady_timer timer_;  // the read deadline; its expiry cancels the read
  uint64_t timer_gen_ = 0;
  boost::asio::steady_timer write_timer_;  // the write limit of the piece being written
  uint64_t write_gen_ = 0;
  bool timed_out_ = false;
  bool first_ = true;
  bool going_away_ = false;
  BudgetHold body_hold_;
  Clock::time_point body_deadline_;
  Clock::time_point window_end_;
  size_t window_bytes_ = 0;
  size_t window_need_ = 0;
  uint64_t body_read_ = 0;
  std::unique_ptr<boost::beast::http::response<PieceBody>> res_;
  std::unique_ptr<boost::beast::http::response_serializer<PieceBody>> sr_;
  bool keep_ = false;
  bool linger_ = false;
  bool small_send_buffer_ = false;
  std::unique_ptr<char[]> drain_buf_;
  size_t drained_ = 0;
};

}  // namespace orv::http
