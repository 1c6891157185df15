/*
 * Merges waiting messages that differ only in body and trailer, so a backlog goes out as fewer,
 * longer texts. JoinInPlace grows one text that the caller owns, while JoinRuns compacts a whole
 * batch and builds a fresh text for each joined run.
 */
#include "api/http/outgoing.h"

namespace orv::http {

bool CanJoin(const OutMessage& a, const OutMessage& b) {
  return a.joinable() && b.joinable() && a.head() == b.head() && a.tail() == b.tail();
}

void JoinInPlace(std::string& text, OutMessage& a, const OutMessage& b) {
  // Cuts off a's tail and trailer before b's parts follow. With parts H, ab, T, 1 and H, cd, T, 2
  // the text becomes "HabcdT2", body_end 5 and trailer_begin 6.
  text.resize(a.body_end);
  text.append(b.body());
  a.body_end = static_cast<uint32_t>(text.size());
  text.append(b.tail());
  a.trailer_begin = static_cast<uint32_t>(text.size());
  text.append(b.trailer());
}

namespace {

// One message for batch[first, last), a run of at least two.
OutMessage Joined(const std::vector<OutMessage>& batch, size_t first, size_t last) {
  const OutMessage& a = batch[first];
  const OutMessage& z = batch[last - 1];
  size_t bodies = 0;
  for (size_t i = first; i < last; ++i) bodies += batch[i].body().size();
  auto text = std::make_shared<std::string>();
  text->reserve(a.head().size() + bodies + a.tail().size() + z.trailer().size());
  text->append(a.head());
  for (size_t i = first; i < last; ++i) text->append(batch[i].body());
  text->append(a.tail());
  text->append(z.trailer());
  OutMessage out;
  out.body_begin = a.body_begin;
  out.body_end = static_cast<uint32_t>(a.head().size() + bodies);
  out.trailer_begin = static_cast<uint32_t>(out.body_end + a.tail().size());
  out.text = std::move(text);
  return out;
}

}  // namespace

size_t JoinRuns(std::vector<OutMessage>& batch) {
  size_t out = 0;
  for (size_t i = 0; i < batch.size();) {
    // Comparing with the first message is enough, since equal heads and tails carry over to the
    // whole run.
    size_t j = i + 1;
    while (j < batch.size() && CanJoin(batch[i], batch[j])) ++j;
    if (j - i == 1) {
      // out never passes i, so no unread message is overwritten.
      if (out != i) batch[out] = std::move(batch[i]);
    } else {
      batch[out] = Joined(batch, i, j);
    }
    ++out;
    i = j;
  }
  batch.resize(out);
  return out;
}

}  // namespace orv::http
