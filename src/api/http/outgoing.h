// One message on its way to a WebSocket peer, and the rule by which messages
// that wait behind a busy socket are joined. Pure: no sockets, no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::http {

// A text message. A joinable message names four consecutive parts of its
// text: head [0, body_begin), body [body_begin, body_end), tail
// [body_end, trailer_begin) and trailer [trailer_begin, end). Two joinable
// messages with equal heads and equal tails may be sent as one:
// head + body1 + body2 + tail + trailer2 (the later message's trailer). The
// sender chooses the parts so that this is the message the two stand for
// (for a streamed text fragment: the body is the escaped text).
struct OutMessage {
  std::shared_ptr<const std::string> text;
  uint32_t body_begin = 0;
  uint32_t body_end = 0;  // 0: not joinable
  uint32_t trailer_begin = 0;

  static OutMessage Plain(std::shared_ptr<const std::string> text) { return {std::move(text)}; }
  bool joinable() const { return body_end != 0; }
  size_t size() const { return text ? text->size() : 0; }
  std::string_view head() const { return std::string_view(*text).substr(0, body_begin); }
  std::string_view body() const {
    return std::string_view(*text).substr(body_begin, body_end - body_begin);
  }
  std::string_view tail() const {
    return std::string_view(*text).substr(body_end, trailer_begin - body_end);
  }
  std::string_view trailer() const { return std::string_view(*text).substr(trailer_begin); }
};

// True when b may be joined onto a: both joinable, same head, same tail.
bool CanJoin(const OutMessage& a, const OutMessage& b);

// Joins b onto a in place (CanJoin(a, b) must hold): `text` is a's text,
// owned by the caller; it and a's offsets become those of the joined message.
void JoinInPlace(std::string& text, OutMessage& a, const OutMessage& b);

// Replaces every run of joinable neighbours in `batch` by one message and
// keeps everything else, in order. A message that joins nothing is kept as
// it is (the same shared text). Returns the number of messages left.
size_t JoinRuns(std::vector<OutMessage>& batch);

}  // namespace orv::http
