// JSON-RPC 2.0 framing of the stdio transport: one message per line, each a
// compact JSON object without line feeds. Encoding builds the lines we send;
// parsing sorts a received line into a response, a request or a notification
// from the server, or junk that a server printed on its stdout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orv::mcp {

// Standard error codes.
inline constexpr int kMethodNotFound = -32601;

// One line (with its line feed) for a request with a numeric id, a
// notification (no id) and the two answers to a request of the server.
// `params` is left out when null.
std::string EncodeRequest(int64_t id, std::string_view method, const Json& params);
std::string EncodeNotification(std::string_view method, const Json& params);
std::string EncodeResult(const Json& id, const Json& result);
std::string EncodeError(const Json& id, int code, std::string_view message);

struct RpcError {
  int code = 0;
  std::string message;
};

struct Message {
  enum class Kind { kResponse, kRequest, kNotification };
  Kind kind = Kind::kNotification;
  Json id;                        // responses and requests
  std::string method;             // requests and notifications
  Json params;                    // requests and notifications; null when absent
  Json result;                    // a response without error
  std::optional<RpcError> error;  // a response with error
};

// Parses one line (a trailing "\r" is ignored). Fails for anything that is not
// a JSON-RPC 2.0 object: not JSON, an array (batches are not used), no
// "jsonrpc": "2.0", a response with neither or both of result and error, an
// error without integer code, a method that is not a string.
Result<Message> ParseMessage(std::string_view line);

// Collects bytes read from a pipe and hands out complete lines. A line longer
// than `maxLine` bytes is dropped whole (counted in dropped()).
class LineBuffer {
 public:
  explicit LineBuffer(size_t maxLine) : max_(maxLine) {}
  void Feed(std::string_view data);
  // The next complete line without its line feed, or nothing.
  std::optional<std::string> Next();
  // Lines dropped for their length so far.
  size_t dropped() const { return dropped_; }

 private:
  size_t max_;
  std::string buf_;        // bytes after the last line feed handed out
  size_t scanned_ = 0;     // bytes of buf_ known to hold no line feed
  bool skipping_ = false;  // inside a line that is too long
  size_t dropped_ = 0;
};

}  // namespace orv::mcp
