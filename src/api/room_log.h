// What a room's resuming clients need: a sequence number per event, a
// bounded ring of the recent events and the text so far of every stream that
// is still open. No lock of its own: the client registry guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "api/http/outgoing.h"
#include "room/types.h"

namespace orv::api {

// The last request's spend against the room's token limit, as the events
// that carry it ("request_tokens", "token_budget") last told it.
struct Spend {
  int64_t request_tokens = 0;
  int64_t token_budget = 0;  // 0: no event told a spend yet
};

struct OpenStream {
  std::string agent;
  std::string role;
  std::string content;  // the text streamed so far
};

class RoomLog {
 public:
  RoomLog(size_t max_events = 4096, size_t max_bytes = 2 * 1024 * 1024)
      : max_events_(max_events), max_bytes_(max_bytes) {}

  // Gives the event the next number (the first is 1), keeps its message
  // (without the number) and tracks the stream it belongs to. Returns the
  // number.
  uint64_t Append(const room::Event& e, const http::OutMessage& message);
  // The number of the last event; 0 before the first.
  uint64_t last() const { return last_; }
  // True when every event after `since` is still held (since <= last()).
  bool CanReplay(uint64_t since) const;
  // Calls fn for every held event after `since`, oldest first.
  void ForEachAfter(uint64_t since,
                    const std::function<void(uint64_t, const http::OutMessage&)>& fn) const;
  // The streams still open, in (agent, role) order. A stream opens with its
  // first text fragment and closes with the next non-streamed
  // "agent_message" of its agent and role, or when the room goes "pending".
  std::vector<OpenStream> OpenStreams() const;
  // The "approval_request" of an approval still waiting, or null: set by the
  // request, cleared by the next "room_status" that is not "waiting".
  const http::OutMessage& PendingApproval() const { return approval_; }
  // The "command_approval" of a skill command still waiting, or null: set by
  // it, cleared by its "command_decision" and by the request's end.
  const http::OutMessage& PendingCommand() const { return command_; }
  const Spend& LastSpend() const { return spend_; }

 private:
  struct Entry {
    uint64_t seq;
    http::OutMessage message;
  };
  size_t max_events_;
  size_t max_bytes_;
  uint64_t last_ = 0;
  std::deque<Entry> ring_;
  size_t ring_bytes_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> open_;
  http::OutMessage approval_;
  http::OutMessage command_;
  Spend spend_;
};

}  // namespace orv::api
