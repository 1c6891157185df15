/*
 * Cuts a byte stream that arrives in arbitrary pieces into the data of server-sent events. Feed
 * appends to a buffer, and Next consumes it line by line through `line`, which gathers fields
 * until a blank line closes the event. Once a limit is exceeded, both refuse further work.
 */
#include "mcp/event_stream.h"

#include <algorithm>

namespace orv::mcp {

bool EventStreamReader::Feed(std::string_view bytes) {
  if (failed_) return false;
  buf_.append(bytes);
  if (buf_.size() - pos_ > max_ && buf_.find_first_of("\r\n", pos_) == std::string::npos) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<std::string> EventStreamReader::Next() {
  while (!failed_) {
    // A "\r" can end one piece and its "\n" begin the next, so the flag waits for a byte.
    if (skipLf_ && pos_ < buf_.size()) {
      if (buf_[pos_] == '\n') ++pos_;
      skipLf_ = false;
    }
    size_t end = buf_.find_first_of("\r\n", pos_);
    if (end == std::string::npos) break;
    std::string_view l(buf_.data() + pos_, end - pos_);
    skipLf_ = buf_[end] == '\r';
    std::string out;
    bool done = line(l, &out);
    pos_ = end + 1;
    // Moving the rest forward only when over half is consumed keeps the copying cheap.
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (done) return out;
  }
  return std::nullopt;
}

bool EventStreamReader::line(std::string_view l, std::string* out) {
  if (l.empty()) {
    // Taken over only at the blank line, so a cut-off event does not count as received.
    if (hasId_) lastId_ = id_;
    hasId_ = false;
    bool report = hasData_ && !data_.empty();
    if (report) *out = std::move(data_);
    data_.clear();
    hasData_ = false;
    return report;
  }
  if (l.front() == ':') return false;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    if (hasData_) data_ += '\n';
    data_.append(value);
    hasData_ = true;
    if (data_.size() > max_) failed_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      id_ = std::string(value);
      hasId_ = true;
    }
  } else if (field == "retry") {
    // At most nine digits, which std::stol can always hold.
    if (!value.empty() && value.size() < 10 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      retry_ = std::stol(std::string(value));
  }
  return false;
}

}  // namespace orv::mcp
