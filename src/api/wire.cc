/*
 * Turns room events into JSON messages and marks where a streamed fragment's text lies, so that
 * neighbouring fragments can be joined without parsing. EncodeForWire asks IsTextFragment first,
 * then finds the marks in the encoded text; WithSeq works on its result and keeps those marks
 * valid.
 */
#include "api/wire.h"

#include <string_view>

namespace orv::api {

// Overlaps with IsTextFragment: a streamed reasoning event can satisfy both.
bool IsResumeOnly(const room::Event& e) {
  return e.Type == room::event::kReasoning || e.Type == room::event::kModelRetry ||
         e.Type == room::event::kToolProgress || e.Type == room::event::kToolCall ||
         e.Type == room::event::kAssignmentSkipped;
}

bool IsTextFragment(const room::Event& e) {
  if ((e.Type != room::event::kAgentMessage && e.Type != room::event::kReasoning) || !e.Streaming ||
      e.Content.empty() || e.Role == "tool_use")
    return false;
  // Every other field of the record is empty: type, room_id, agent, role,
  // content and streaming are the whole event.
  for (const room::EventField& f : room::kEventFields) {
    if (f.text == &room::Event::Type || f.text == &room::Event::RoomID ||
        f.text == &room::Event::Agent || f.text == &room::Event::Role ||
        f.text == &room::Event::Content || f.flag == &room::Event::Streaming)
      continue;
    // Joining keeps only the content of the later fragments, so a value in another field would be
    // lost; one such value makes the event unjoinable.
    switch (f.kind) {
      case room::EventField::kText:
        if (!(e.*f.text).empty()) return false;
        break;
      case room::EventField::kFlag:
        if (e.*f.flag) return false;
        break;
      case room::EventField::kNumber:
        if (e.*f.number != 0) return false;
        break;
      case room::EventField::kTasks:
        if (!(e.*f.tasks).empty()) return false;
        break;
    }
  }
  return true;
}

http::OutMessage EncodeForWire(const room::Event& e) {
  auto text = std::make_shared<const std::string>(room::EncodeEvent(e));
  http::OutMessage m{text};
  if (!IsTextFragment(e)) return m;
  // Inside a JSON string every quote is escaped, so the first `,"content":"`
  // is the key itself.
  constexpr std::string_view kKey = ",\"content\":\"";
  constexpr std::string_view kTail = "\",\"streaming\":true}";
  // The marks rely on content and streaming being the last two keys. If the encoded text does not
  // end that way, the message goes out whole and unjoinable.
  size_t key = text->find(kKey);
  if (key == std::string::npos || text->size() < kTail.size() ||
      std::string_view(*text).substr(text->size() - kTail.size()) != kTail)
    return m;
  // For content hi, the text ends in "content":"hi","streaming":true} and the body is the two
  // bytes hi; the trailer is the final brace.
  m.body_begin = static_cast<uint32_t>(key + kKey.size());
  m.body_end = static_cast<uint32_t>(text->size() - kTail.size());
  m.trailer_begin = static_cast<uint32_t>(text->size() - 1);
  if (m.body_end <= m.body_begin) m = http::OutMessage{text};
  return m;
}

// Needs a message that ends in the closing brace of a non-empty object: {"a":1} with 7 becomes
// {"a":1,"seq":7}. The shared text is const, so a new string is built.
http::OutMessage WithSeq(const http::OutMessage& m, uint64_t seq) {
  auto text = std::make_shared<std::string>(std::string_view(*m.text).substr(0, m.size() - 1));
  *text += ",\"seq\":";
  *text += std::to_string(seq);
  *text += '}';
  // The copied offsets still hold, because the bytes before the old brace are unchanged.
  http::OutMessage out = m;
  out.text = std::move(text);
  return out;
}

}  // namespace orv::api
