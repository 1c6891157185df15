#include "room/types.h"

#include <mutex>

namespace orv::room {

OrderedJson EventToJson(const Event& e) {
  OrderedJson j;
  j["type"] = e.Type;
  j["room_id"] = e.RoomID;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("agent", e.Agent);
  text("role", e.Role);
  text("content", e.Content);
  if (e.Streaming) j["streaming"] = true;
  text("from", e.From);
  text("to", e.To);
  text("task", e.Task);
  text("feedback", e.Feedback);
  text("status", e.Status);
  text("active_agent", e.ActiveAgent);
  text("action", e.Action);
  text("filename", e.Filename);
  text("mode", e.Mode);
  text("title", e.Title);
  number("prompt_tokens", e.PromptTokens);
  number("completion_tokens", e.CompletionTokens);
  number("total_tokens", e.TotalTokens);
  return j;
}

// Written directly (one event per streamed token): the same text as
// DumpJson(EventToJson(e)), without building a JSON value first.
std::string EncodeEvent(const Event& e) {
  std::string out;
  out.reserve(64 + e.Content.size() + e.Agent.size() + e.RoomID.size());
  out += "{\"type\":";
  AppendJsonString(out, e.Type);
  out += ",\"room_id\":";
  AppendJsonString(out, e.RoomID);
  auto text = [&out](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    AppendJsonString(out, v);
  };
  auto number = [&out](const char* key, int64_t v) {
    if (v == 0) return;
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
  };
  text("agent", e.Agent);
  text("role", e.Role);
  text("content", e.Content);
  if (e.Streaming) out += ",\"streaming\":true";
  text("from", e.From);
  text("to", e.To);
  text("task", e.Task);
  text("feedback", e.Feedback);
  text("status", e.Status);
  text("active_agent", e.ActiveAgent);
  text("action", e.Action);
  text("filename", e.Filename);
  text("mode", e.Mode);
  text("title", e.Title);
  number("prompt_tokens", e.PromptTokens);
  number("completion_tokens", e.CompletionTokens);
  number("total_tokens", e.TotalTokens);
  out.push_back('}');
  return out;
}

void SharedBoard::Add(std::string author, std::string content, std::string type) {
  std::unique_lock lock(mu_);
  entries_.push_back({std::move(author), std::move(content), std::move(type)});
}

std::string SharedBoard::ToContext() const {
  std::shared_lock lock(mu_);
  if (entries_.empty()) return {};
  std::string out = "<team_board>\n";
  for (const auto& e : entries_) {
    out += "  <entry type=\"" + e.Type + "\" author=\"" + e.Author + "\">\n" + e.Content +
           "\n  </entry>\n";
  }
  out += "</team_board>";
  return out;
}

std::vector<BoardEntry> SharedBoard::Entries() const {
  std::shared_lock lock(mu_);
  return entries_;
}

}  // namespace orv::room
