// Events as WebSocket messages: the encoding that marks streamed text
// fragments as joinable, and the resuming clients' form with a sequence
// number.
#pragma once

#include <cstdint>

#include "api/http/outgoing.h"
#include "room/types.h"

namespace orv::api {

// True for a streamed text fragment: an "agent_message" with `streaming`,
// non-empty content, a role other than "tool_use" (whose content is a status,
// not text) and no other field. Only these are ever joined.
// Reasoning fragments ("agent_reasoning") are joined the same way.
bool IsTextFragment(const room::Event& e);

// Events of the resume protocol's extension ("agent_reasoning",
// "model_retry", "tool_progress"): only resuming clients get them.
bool IsResumeOnly(const room::Event& e);

// The event's JSON text (room::EncodeEvent). A text fragment is joinable: its
// body is the escaped content, its trailer the closing brace, so joined
// fragments read as one fragment with the joined text.
http::OutMessage EncodeForWire(const room::Event& e);

// The same message with `"seq":N` as its last key, for clients that resume.
// A joinable message stays joinable; the sequence number is in the trailer,
// so a joined message carries the last one's number.
http::OutMessage WithSeq(const http::OutMessage& m, uint64_t seq);

}  // namespace orv::api
