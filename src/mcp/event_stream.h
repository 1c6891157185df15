// An incremental reader of a server-sent event stream as Streamable HTTP
// uses it: the data of every event, the id of the last event (sent back as
// Last-Event-ID when the stream is resumed) and the delay before resuming
// that the server asked for with "retry".
//
// Lines end in "\n", "\r\n" or a lone "\r". Lines starting with ":" are
// comments; "event" is ignored; several "data" lines of one event are joined
// with "\n". An event ends at a blank line; one without data (a server's
// "priming" event) is not reported, but its id still counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::mcp {

class EventStreamReader {
 public:
  explicit EventStreamReader(size_t maxEventBytes = 16 << 20) : max_(maxEventBytes) {}

  // Appends bytes from the stream; false (and nothing more is read) once a
  // line or an event is longer than the limit.
  bool Feed(std::string_view bytes);
  // The data of the next complete event, or nothing until more is fed.
  std::optional<std::string> Next();

  // The id of the last complete event that had one; empty before.
  const std::string& lastEventId() const { return lastId_; }
  // The last "retry" value in milliseconds, if the server sent one.
  std::optional<long> retryMs() const { return retry_; }

 private:
  // Handles one line; true when it ended an event with data (in `out`).
  bool line(std::string_view l, std::string* out);

  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool skipLf_ = false;  // the last line ended in "\r": a leading "\n" belongs to it
  bool failed_ = false;
  std::string data_;
  bool hasData_ = false;
  std::string id_;  // the id of the event being read
  bool hasId_ = false;
  std::string lastId_;
  std::optional<long> retry_;
};

}  // namespace orv::mcp
