// The plain request and response records that handlers see. Nothing here
// depends on the HTTP library: the server translates its messages into these.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the raw request target ("/api/rooms?x=1")
  std::string path;    // the raw path, without the query
  std::string query;   // the raw query, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  // Route parameters, percent-decoded per path segment.
  std::map<std::string, std::string> params;
  std::string body;
  // Set by the server when the client closes its connection while the
  // handler runs (null for requests that no connection watches).
  std::shared_ptr<const std::atomic<bool>> gone;

  // Whether the client has gone: a long handler may stop its work.
  bool ClientGone() const { return gone && gone->load(std::memory_order_relaxed); }
  // The first value of a header (names compare case-insensitively); "" when
  // absent.
  std::string Header(std::string_view name) const;
  // A route parameter; "" when absent.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, percent-decoded with '+' read as a
  // space; "" when absent.
  std::string Query(std::string_view name) const;
};

// An open file whose bytes are the body of an answer, read in pieces while
// the answer is written: `prefix`, the file's bytes (written as the inside
// of a JSON string literal by DumpJson's rules when `json_string`), then
// `suffix`. The descriptor is closed with the last copy.
struct FileBody {
  explicit FileBody(int fd) : fd(fd) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd;
  std::string prefix;
  std::string suffix;
  bool json_string = false;
};

// A body made while it is written (an archive built from files and pages of
// rows): the server asks for the next piece only when the socket has taken
// the last one, so a peer that does not read holds one piece. Called on one
// thread at a time; dropped with the connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Replaces `piece` with the next bytes of the body (possibly none) and
  // sets `more` while others follow. False on a failure: the connection is
  // then closed, so the peer sees a cut body, never a whole-looking one.
  virtual bool Next(std::string& piece, bool& more) = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json; charset=UTF-8";
  std::string body;
  // When set, the body comes from this file instead of `body`, sent with
  // chunked transfer coding (HTTP/1.0: until the connection closes).
  std::shared_ptr<const FileBody> file;
  // When set (and no file), the body comes from this stream, sent like a
  // file's.
  std::shared_ptr<BodyStream> stream;
  // Extra headers; Content-Type and Content-Length are written by the server.
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

// Decodes %XX escapes. An escape that is not '%' followed by two hex digits
// stays as it is. With `plus_is_space` a '+' becomes a blank (query strings).
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// A JSON response {"message": text} with the router's wording ("Not Found",
// "Method Not Allowed", "Internal Server Error", ...).
Response MessageResponse(int status, std::string_view message);

}  // namespace orv::http
