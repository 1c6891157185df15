// An incremental reader of a server-sent event stream: bytes go in as they
// arrive from the network, the "data" payloads of complete events come out.
//
// Lines end in "\n", "\r\n" or a lone "\r", also when the terminator is split
// across two feeds. Lines starting with ":" are comments; fields other than
// "data" (event, id, retry) are ignored. Several "data" lines of one event are
// joined with "\n"; an event ends at a blank line and is reported only when it
// carried data. A payload of exactly "[DONE]" ends the stream: the reader then
// reports kDone and ignores everything after it. An event left without its
// blank line when the bytes run out is not reported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::llm {

enum class SseStatus {
  kEvent,     // *data holds the payload of the next event
  kNeedMore,  // everything fed so far is consumed; feed more bytes
  kDone,      // the "[DONE]" marker was read
  kTooLong,   // a line or an event exceeded the size limit
};

class SseReader {
 public:
  // Lines and events larger than this are refused (kTooLong).
  static constexpr size_t kDefaultMaxEventBytes = 16 << 20;

  explicit SseReader(size_t max_event_bytes = kDefaultMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Appends bytes from the stream.
  void Feed(std::string_view bytes);

  // The next complete event. Call until it returns something other than
  // kEvent, then feed more bytes. *data stays valid until the next call of
  // Feed or Next.
  SseStatus Next(std::string_view* data);

  bool done() const { return done_; }

 private:
  // Handles one line (without its terminator); true when it ended an event
  // that carries data, which is then in *data.
  bool HandleLine(std::string_view line, std::string_view* data);
  // Moves a pending payload that still points into buf_ into data_.
  void OwnPendingData();

  std::string buf_;  // fed bytes; buf_[pos_, end) is not consumed yet
  size_t pos_ = 0;
  size_t scan_ = 0;       // no line terminator in buf_[pos_, scan_)
  bool skip_lf_ = false;  // the last line ended in "\r": drop a leading "\n"
  bool bom_checked_ = false;

  // Payload of the event being read. A single data line is kept as a
  // position in buf_ (no copy); a second line moves it into data_.
  enum class Pending { kNone, kInBuffer, kOwned } pending_ = Pending::kNone;
  size_t data_off_ = 0;
  size_t data_len_ = 0;
  std::string data_;

  size_t max_event_bytes_;
  bool done_ = false;
  bool too_long_ = false;
};

}  // namespace orv::llm
