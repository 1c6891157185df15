/*
 * Reads a client's resume position from the query string and writes the message that answers it.
 * ParseResume tells three cases apart: no request to resume, a malformed one, and a position with
 * its epoch. EncodeResume builds its JSON in insertion order and leaves out the optional parts
 * that do not apply.
 */
#include "api/resume.h"

#include <charconv>
#include <string_view>

#include "base/json.h"

namespace orv::api {

namespace {

// The raw value of the first `name=` in the query; nullopt when absent.
std::optional<std::string> QueryValue(const std::string& query, std::string_view name) {
  size_t i = 0;
  // For "since=5&epoch=x" the first pass takes [0,7) and the second [8,15); i then becomes 16,
  // past the size, and the loop ends.
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string_view part(query.data() + i, amp - i);
    size_t eq = part.find('=');
    std::string key = http::PercentDecode(part.substr(0, eq), true);
    // A bare "since" without "=" gives an empty string, not nullopt, so ParseResume rejects it
    // instead of treating it as absent.
    if (key == name)
      return eq == std::string_view::npos ? std::string()
                                          : http::PercentDecode(part.substr(eq + 1), true);
    i = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<ResumeRequest>> ParseResume(const http::Request& req) {
  auto since = QueryValue(req.query, "since");
  if (!since) return std::optional<ResumeRequest>();
  ResumeRequest r;
  const char* end = since->data() + since->size();
  // On overflow from_chars still moves p past all the digits, so the p != end test also catches a
  // huge number followed by other characters.
  auto [p, ec] = std::from_chars(since->data(), end, r.since);
  if (since->empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || p != end)
    return Fail("invalid since: want the sequence number of the last event received");
  // A number too large for any event (however many digits) is one from the
  // future: the client resets like after a restart.
  constexpr uint64_t kFuture = uint64_t{1} << 63;
  // from_chars leaves r.since at 0 on overflow, so ec has to be tested too; otherwise a huge
  // number would read as a page that holds no events.
  if (ec == std::errc::result_out_of_range || r.since > kFuture) r.since = kFuture;
  r.epoch = QueryValue(req.query, "epoch").value_or("");
  return std::optional<ResumeRequest>(std::move(r));
}

std::string EncodeResume(const std::string& roomID, uint64_t seq, const std::string& epoch,
                         bool reset, const std::vector<OpenStream>* streams, const Spend* spend) {
  OrderedJson j;
  j["type"] = "resume";
  j["room_id"] = roomID;
  j["seq"] = seq;
  j["epoch"] = epoch;
  if (reset) j["reset"] = true;
  // A null pointer omits the key, while an empty list is written as [].
  if (streams) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : *streams)
      list.push_back(OrderedJson{{"agent", s.agent}, {"role", s.role}, {"content", s.content}});
    j["streams"] = std::move(list);
  }
  if (spend && spend->token_budget > 0) {
    j["request_tokens"] = spend->request_tokens;
    j["token_budget"] = spend->token_budget;
  }
  return DumpJson(j);
}

}  // namespace orv::api
