/*
 * Numbers a room's events and keeps what a returning client needs to catch up. Append is the only
 * writer: it feeds the ring and updates the open streams, the last spend and the two pending
 * requests from the same event. The other methods read that state.
 */
#include "api/room_log.h"

#include "api/wire.h"

namespace orv::api {

uint64_t RoomLog::Append(const room::Event& e, const http::OutMessage& message) {
  uint64_t seq = ++last_;
  ring_.push_back({seq, message});
  ring_bytes_ += message.size();
  // The newest entry stays even when it alone exceeds the byte limit, so the ring is not empty
  // after the first Append. Removal is only from the front, which keeps the held numbers
  // consecutive; ForEachAfter relies on that.
  while (ring_.size() > 1 && (ring_.size() > max_events_ || ring_bytes_ > max_bytes_)) {
    ring_bytes_ -= ring_.front().message.size();
    ring_.pop_front();
  }
  if (e.Type == room::event::kAgentMessage && e.Role != "tool_use") {
    auto key = std::make_pair(e.Agent, e.Role);
    if (!e.Streaming) {
      open_.erase(key);
    } else if (!e.Content.empty()) {
      // Only a fragment with text opens a stream, so an empty one leaves no entry.
      open_[key] += e.Content;
    }
  } else if (e.Type == room::event::kRoomStatus && e.Status == "pending") {
    open_.clear();
  }
  if (e.TokenBudget > 0) spend_ = {e.RequestTokens, e.TokenBudget};
  if (e.Type == room::event::kApprovalRequest) {
    approval_ = message;
  } else if (e.Type == room::event::kRoomStatus && e.Status != room::kStatusWaiting) {
    approval_ = {};
  }
  // A command waits until its decision, whatever the other members show.
  if (e.Type == room::event::kCommandApproval) {
    command_ = message;
  } else if (e.Type == room::event::kCommandDecision ||
             (e.Type == room::event::kRoomStatus && e.Status == room::kStatusPending)) {
    command_ = {};
  }
  return seq;
}

bool RoomLog::CanReplay(uint64_t since) const {
  if (since > last_) return false;
  if (since == last_) return true;
  // With 5 to 9 held, since 4 can be replayed because 5 is the next number needed; since 3 cannot,
  // as 6 > 4 fails for the missing event 4.
  return !ring_.empty() && ring_.front().seq <= since + 1;
}

void RoomLog::ForEachAfter(uint64_t since,
                           const std::function<void(uint64_t, const http::OutMessage&)>& fn) const {
  if (ring_.empty() || since >= last_) return;
  // With 5 to 9 held, since 6 gives index 6 + 1 - 5 = 2, the entry numbered 7. A position older
  // than the ring starts at the oldest entry without reporting the gap; CanReplay tells that.
  size_t first = since < ring_.front().seq ? 0 : static_cast<size_t>(since + 1 - ring_.front().seq);
  for (size_t i = first; i < ring_.size(); ++i) fn(ring_[i].seq, ring_[i].message);
}

std::vector<OpenStream> RoomLog::OpenStreams() const {
  std::vector<OpenStream> out;
  for (const auto& [key, text] : open_) out.push_back({key.first, key.second, text});
  return out;
}

}  // namespace orv::api
