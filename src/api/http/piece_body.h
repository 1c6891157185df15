// The body type of every answer the server writes: a source that hands out
// the body in pieces, so that the serializer writes one piece at a time and
// a file answer never sits in memory whole.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/http/byte_budget.h"
#include "api/http/request.h"

namespace orv::http {

class PieceSource {
 public:
  virtual ~PieceSource() = default;
  // The next piece (valid until the next call) and whether more follow;
  // an empty view with more == false ends the body. False on a read error.
  virtual bool Next(std::string_view& piece, bool& more) = 0;
};

// A body held in memory, written as one piece; `hold` is what it counts
// against the answers' budget, given back when the source goes.
class StringSource final : public PieceSource {
 public:
  StringSource(std::string body, BudgetHold hold)
      : body_(std::move(body)), hold_(std::move(hold)) {}
  bool Next(std::string_view& piece, bool& more) override {
    piece = done_ ? std::string_view() : std::string_view(body_);
    done_ = true;
    more = false;
    return true;
  }

 private:
  std::string body_;
  BudgetHold hold_;
  bool done_ = false;
};

// A file answer (FileBody): prefix, the file in pieces of kPiece bytes
// (JSON-escaped when asked), suffix.
class FileSource final : public PieceSource {
 public:
  static constexpr size_t kPiece = 16 * 1024;
  explicit FileSource(std::shared_ptr<const FileBody> file) : file_(std::move(file)) {}
  bool Next(std::string_view& piece, bool& more) override;

 private:
  std::shared_ptr<const FileBody> file_;
  int stage_ = 0;    // 0 prefix, 1 file, 2 suffix, 3 done
  std::string raw_;  // bytes read, with an unfinished UTF-8 sequence carried over
  std::string out_;  // the piece handed out
};

// A streamed answer (BodyStream), piece by piece.
class StreamSource final : public PieceSource {
 public:
  explicit StreamSource(std::shared_ptr<BodyStream> stream) : stream_(std::move(stream)) {}
  bool Next(std::string_view& piece, bool& more) override {
    if (!stream_->Next(out_, more)) return false;
    piece = out_;
    return true;
  }

 private:
  std::shared_ptr<BodyStream> stream_;
  std::string out_;
};

struct PieceBody {
  using value_type = std::shared_ptr<PieceSource>;

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : src_(v) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (!src_ || done_) return boost::none;
      std::string_view piece;
      bool more = false;
      do {
        if (!src_->Next(piece, more)) {
          ec = boost::beast::errc::make_error_code(boost::beast::errc::io_error);
          return boost::none;
        }
      } while (piece.empty() && more);
      done_ = !more;
      if (piece.empty()) return boost::none;
      return std::make_pair(boost::asio::const_buffer(piece.data(), piece.size()), more);
    }

   private:
    const value_type& src_;
    bool done_ = false;
  };
};

}  // namespace orv::http
