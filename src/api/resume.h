// The opt-in resume of a room's event stream: what a client asks for on the
// WebSocket URL and the first message it gets back. A client that does not
// ask gets the plain event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/http/request.h"
#include "api/room_log.h"
#include "base/error.h"

namespace orv::api {

// `?since=N[&epoch=E]`: N is the last sequence number the client holds (0: a
// page that has just loaded the stored history), E the epoch it was given.
struct ResumeRequest {
  uint64_t since = 0;
  std::string epoch;
};

// No `since`: nullopt. A `since` that is not a decimal number: the error
// "invalid since: ...". A number past 2^63 (of any length) reads as 2^63, a
// number from the future.
Result<std::optional<ResumeRequest>> ParseResume(const http::Request& req);

// The first message of a resuming connection:
// {"type":"resume","room_id":R,"seq":S,"epoch":E[,"reset":true][,"streams":[...]]
//  [,"request_tokens":n,"token_budget":m]}.
// `seq` is the number the client holds once it has read this message;
// `streams` (when given) the text so far of every open stream; `spend` (when
// given and told) the last request's spend against the room's limit.
std::string EncodeResume(const std::string& roomID, uint64_t seq, const std::string& epoch,
                         bool reset, const std::vector<OpenStream>* streams,
                         const Spend* spend = nullptr);

}  // namespace orv::api
