#include "api/wire.h"

#include <string_view>

namespace orv::api {

bool IsTextFragment(const room::Event& e) {
  return e.Type == room::event::kAgentMessage && e.Streaming && !e.Content.empty() &&
         e.Role != "tool_use" && e.From.empty() && e.To.empty() && e.Task.empty() &&
         e.Feedback.empty() && e.Status.empty() && e.ActiveAgent.empty() && e.Action.empty() &&
         e.Filename.empty() && e.Mode.empty() && e.Title.empty() && e.PromptTokens == 0 &&
         e.CompletionTokens == 0 && e.TotalTokens == 0;
}

http::OutMessage EncodeForWire(const room::Event& e) {
  auto text = std::make_shared<const std::string>(room::EncodeEvent(e));
  http::OutMessage m{text};
  if (!IsTextFragment(e)) return m;
  // Inside a JSON string every quote is escaped, so the first `,"content":"`
  // is the key itself.
  constexpr std::string_view kKey = ",\"content\":\"";
  constexpr std::string_view kTail = "\",\"streaming\":true}";
  size_t key = text->find(kKey);
  if (key == std::string::npos || text->size() < kTail.size() ||
      std::string_view(*text).substr(text->size() - kTail.size()) != kTail)
    return m;
  m.body_begin = static_cast<uint32_t>(key + kKey.size());
  m.body_end = static_cast<uint32_t>(text->size() - kTail.size());
  m.trailer_begin = static_cast<uint32_t>(text->size() - 1);
  if (m.body_end <= m.body_begin) m = http::OutMessage{text};
  return m;
}

http::OutMessage WithSeq(const http::OutMessage& m, uint64_t seq) {
  auto text = std::make_shared<std::string>(std::string_view(*m.text).substr(0, m.size() - 1));
  *text += ",\"seq\":";
  *text += std::to_string(seq);
  *text += '}';
  http::OutMessage out = m;
  out.text = std::move(text);
  return out;
}

}  // namespace orv::api
