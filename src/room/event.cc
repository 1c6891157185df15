/*
 * Builds chat events, turns them into JSON and keeps the entries of the shared board. EventToJson
 * and EncodeEvent both walk kEventFields, whose rows give a key, a kind and a pointer to the Event
 * member, so key order and the always flag come from one table. Their switches must stay in step:
 * a new kind needs a case in both. The board is separate and has its own reader/writer lock.
 */
#include <mutex>

#include "room/types.h"

namespace orv::room {

// Other fields keep their defaults; a caller streaming a token sets Streaming on the result.
Event AgentMessage(std::string agent, std::string role, std::string content) {
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = std::move(agent);
  e.Role = std::move(role);
  e.Content = std::move(content);
  return e;
}

OrderedJson EventToJson(const Event& e) {
  OrderedJson j;
  for (const EventField& f : kEventFields) {
    switch (f.kind) {
      case EventField::kText:
        if (f.always || !(e.*f.text).empty()) j[f.key] = e.*f.text;
        break;
      case EventField::kFlag:
        if (e.*f.flag) j[f.key] = true;
        break;
      case EventField::kNumber:
        // Zero is left out, so a client has to read a missing number as 0, just as a missing flag
        // means false.
        if (e.*f.number != 0) j[f.key] = e.*f.number;
        break;
      case EventField::kTasks:
        if ((e.*f.tasks).empty()) break;
        for (const ProposedTask& t : e.*f.tasks) {
          OrderedJson item;
          item["to"] = t.to;
          item["task"] = t.task;
          j[f.key].push_back(std::move(item));
        }
        break;
    }
  }
  return j;
}

// Written directly (one event per streamed token): the same text as
// DumpJson(EventToJson(e)), without building a JSON value first.
std::string EncodeEvent(const Event& e) {
  std::string out;
  // Only a size guess: escapes or a task list can still make the string grow.
  out.reserve(64 + e.Content.size() + e.Agent.size() + e.RoomID.size());
  // The first key written brings the opening brace and later ones a comma, so skipped fields leave
  // no stray separator.
  char sep = '{';
  auto key = [&](const char* k) {
    out.push_back(sep);
    sep = ',';
    out.push_back('"');
    // Keys are copied without escaping, so the table may hold only names that need none.
    out += k;
    out += "\":";
  };
  for (const EventField& f : kEventFields) {
    switch (f.kind) {
      case EventField::kText:
        // Tested before key() runs, because a key already written could not be taken back.
        if (!f.always && (e.*f.text).empty()) break;
        key(f.key);
        AppendJsonString(out, e.*f.text);
        break;
      case EventField::kFlag:
        if (!(e.*f.flag)) break;
        key(f.key);
        out += "true";
        break;
      case EventField::kNumber:
        if (e.*f.number == 0) break;
        key(f.key);
        out += std::to_string(e.*f.number);
        break;
      case EventField::kTasks: {
        // The opening bracket comes with the first task, so an empty list has to leave before the
        // loop. Two tasks give '[' before the first, ',' before the second and one ']' after both.
        if ((e.*f.tasks).empty()) break;
        key(f.key);
        char open = '[';
        for (const ProposedTask& t : e.*f.tasks) {
          out.push_back(open);
          open = ',';
          out += "{\"to\":";
          AppendJsonString(out, t.to);
          out += ",\"task\":";
          AppendJsonString(out, t.task);
          out.push_back('}');
        }
        out.push_back(']');
        break;
      }
    }
  }
  out.push_back('}');
  return out;
}

void SharedBoard::Add(std::string author, std::string content, std::string type) {
  WriterLock lock(mu_);
  entries_.push_back({std::move(author), std::move(content), std::move(type)});
}

std::string SharedBoard::ToContext() const {
  ReaderLock lock(mu_);
  // An empty board gives an empty string rather than a pair of bare tags.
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
  ReaderLock lock(mu_);
  // The copy is made under the lock, so a later Add cannot disturb a caller still reading it.
  return entries_;
}

}  // namespace orv::room
