/*
 * Cuts buffered stream bytes into lines and gathers their data fields into event payloads. Feed
 * appends to buf_; Next takes lines off it and passes them to HandleLine, which holds the payload
 * until a blank line releases it. pos_, scan_ and the offset of a pending payload all refer to
 * buf_, so Feed has to move or shift them together when it drops consumed bytes.
 */
#include "llm/sse_reader.h"

#include <cstring>

namespace orv::llm {
namespace {

constexpr std::string_view kDoneMarker = "[DONE]";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first "\n" or "\r" in [begin, end), or end.
const char* FindLineEnd(const char* begin, const char* end) {
  const void* lf = std::memchr(begin, '\n', end - begin);
  const char* stop = lf ? static_cast<const char*>(lf) : end;
  // Searching only up to the "\n" already found lets the earlier terminator win: in "a\rb\n" the
  // first search stops at offset 3, this one at 1.
  const void* cr = std::memchr(begin, '\r', stop - begin);
  return cr ? static_cast<const char*>(cr) : stop;
}

}  // namespace

void SseReader::Feed(std::string_view bytes) {
  if (done_ || too_long_) return;
  if (pos_ > 0) {
    // Drop the consumed bytes; a pending payload that lives there moves out.
    OwnPendingData();
    buf_.erase(0, pos_);
    // Next never returns with scan_ behind pos_, so this cannot wrap around.
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
}

void SseReader::OwnPendingData() {
  if (pending_ != Pending::kInBuffer) return;
  data_.assign(buf_, data_off_, data_len_);
  pending_ = Pending::kOwned;
}

SseStatus SseReader::Next(std::string_view* data) {
  if (done_) return SseStatus::kDone;
  if (too_long_) return SseStatus::kTooLong;
  if (!bom_checked_) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    // Nothing yet, or only the first one or two bytes of the mark, could still become a full mark,
    // so the decision waits.
    if (rest.size() < kBom.size() && kBom.starts_with(rest)) return SseStatus::kNeedMore;
    if (rest.starts_with(kBom)) pos_ += kBom.size();
    bom_checked_ = true;
  }
  const char* base = buf_.data();
  const char* end = base + buf_.size();
  for (;;) {
    // Without this, the "\n" of a split "\r\n" would read as a blank line and end the event early.
    if (skip_lf_) {
      if (pos_ == buf_.size()) return SseStatus::kNeedMore;
      if (base[pos_] == '\n') ++pos_;
      skip_lf_ = false;
    }
    const char* from = base + (scan_ > pos_ ? scan_ : pos_);
    const char* stop = FindLineEnd(from, end);
    if (stop == end) {
      scan_ = buf_.size();
      if (scan_ - pos_ > max_event_bytes_) {
        too_long_ = true;
        return SseStatus::kTooLong;
      }
      return SseStatus::kNeedMore;
    }
    std::string_view line(base + pos_, stop - (base + pos_));
    size_t next = stop - base + 1;
    if (*stop == '\r') {
      if (next < buf_.size()) {
        if (base[next] == '\n') ++next;
      } else {
        skip_lf_ = true;  // the "\n" of a "\r\n" may come with the next feed
      }
    }
    pos_ = next;
    scan_ = next;
    if (HandleLine(line, data)) {
      if (*data == kDoneMarker) {
        done_ = true;
        return SseStatus::kDone;
      }
      return SseStatus::kEvent;
    }
    if (too_long_) return SseStatus::kTooLong;
  }
}

bool SseReader::HandleLine(std::string_view line, std::string_view* data) {
  if (line.empty()) {
    Pending pending = pending_;
    pending_ = Pending::kNone;
    switch (pending) {
      case Pending::kNone:
        return false;
      case Pending::kInBuffer:
        *data = std::string_view(buf_.data() + data_off_, data_len_);
        break;
      case Pending::kOwned:
        *data = data_;
        break;
    }
    // An event whose data is empty is not dispatched.
    return !data->empty();
  }
  std::string_view value;
  if (line.starts_with("data:")) {
    value = line.substr(5);
  } else {
    if (line.front() == ':') return false;  // comment
    size_t colon = line.find(':');
    // With no colon, substr takes the whole line, so a bare "data" counts as a data line with an
    // empty value.
    if (line.substr(0, colon) != "data") return false;  // event, id, retry, unknown
    value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  }
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  switch (pending_) {
    case Pending::kNone:
      pending_ = Pending::kInBuffer;
      data_off_ = value.data() - buf_.data();
      data_len_ = value.size();
      // A line without a colon yields a view with a null pointer, which gives no usable offset
      // into buf_.
      if (value.empty()) data_off_ = 0;
      return false;
    case Pending::kInBuffer:
      OwnPendingData();
      [[fallthrough]];
    case Pending::kOwned:
      // The 1 is the joining "\n": with a limit of 10 and 4 bytes held, a line of 5 fits and one
      // of 6 is refused.
      if (data_.size() + 1 + value.size() > max_event_bytes_) {
        too_long_ = true;
        return false;
      }
      data_.push_back('\n');
      data_.append(value);
      return false;
  }
  return false;
}

}  // namespace orv::llm
