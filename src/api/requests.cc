// GET /rooms/:id/requests: the room's requests, newest first, paged like
// the messages; GET /rooms/:id/requests/:group/timeline: the span tree of
// one request.
#include <charconv>
#include <string>
#include <utility>

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/workspace.h"
#include "base/safe_name.h"
#include "base/text.h"

namespace orv::api {
namespace {

constexpr size_t kTextCut = 120;  // characters of the user's text in the list

// A missing or empty parameter and one in which LeadingInt finds no number both give the fallback,
// so a malformed page parameter is not an error.
int intQuery(const http::Request& req, const char* name, int fallback) {
  std::string v = req.Query(name);
  if (v.empty()) return fallback;
  return LeadingInt(v).value_or(fallback);
}

// Parsing with exceptions off yields a discarded value for broken JSON. That, and valid JSON that
// is not an object, such as [1], becomes {}, so one bad row does not fail the whole answer and
// callers can use value(), which throws on a non-object.
OrderedJson attrsOf(const std::string& text) {
  auto j = OrderedJson::parse(text.empty() ? "{}" : text, nullptr, false);
  return j.is_discarded() || !j.is_object() ? OrderedJson::object() : j;
}

http::Response listRequests(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  if (!IsSafeName(id)) return ErrorResponse(404, "room not found");
  const auto& st = s.Store();
  // Without a store the list is empty with 200, whereas timeline answers 404, since it is asked
  // for one particular request.
  if (!st) return JsonResponse(200, OrderedJson::array());
  auto rows = st->GetRequests(id, intQuery(req, "limit", 50), intQuery(req, "offset", 0));
  if (!rows) return ErrorResponse(500, rows.error().message());
  OrderedJson list = OrderedJson::array();
  for (const auto& r : *rows) {
    OrderedJson j;
    j["group_id"] = r.User.ID;
    j["user"] = r.User.Agent;
    j["text"] = std::string(TruncateChars(r.User.Content, kTextCut));
    j["created_at"] = r.User.CreatedAt;
    // Root may be absent. The entry then still carries the user's message, but has a null status
    // and no times or token counts, so clients must not rely on those keys.
    if (r.Root) {
      OrderedJson a = attrsOf(r.Root->Attrs);
      j["start_ms"] = r.Root->StartMs;
      j["duration_ms"] = r.Root->EndMs - r.Root->StartMs;
      j["status"] = r.Root->Status;
      if (!r.Root->Error.empty()) j["error"] = r.Root->Error;
      // A counter missing from the attributes is reported as 0.
      j["prompt_tokens"] = a.value("prompt_tokens", 0);
      j["completion_tokens"] = a.value("completion_tokens", 0);
      j["total_tokens"] = a.value("total_tokens", 0);
    } else {
      j["status"] = nullptr;  // no timeline was recorded for it
    }
    list.push_back(std::move(j));
  }
  return JsonResponse(200, list);
}

http::Response timeline(Server& s, const http::Request& req) {
  std::string id = req.Param("id");
  if (!IsSafeName(id)) return ErrorResponse(404, "room not found");
  const std::string text = req.Param("group");
  int64_t group = 0;
  // The end pointer points into text, which therefore has to stay alive and unchanged until the
  // check below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), group);
  // The whole segment must be one positive number: "12x" stops before the x, "+5" does not parse,
  // a value beyond int64_t sets ec, and "0" or "-3" fails the last test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || group <= 0)
    return ErrorResponse(400, "invalid request group");
  const auto& st = s.Store();
  if (!st) return ErrorResponse(404, "no timeline for this request");
  auto spans = st->GetSpans(id, group);
  if (!spans) return ErrorResponse(500, spans.error().message());
  // A group with no spans, whether unknown or never recorded, is answered as not found rather than
  // with an empty tree.
  if (spans->empty()) return ErrorResponse(404, "no timeline for this request");
  OrderedJson list = OrderedJson::array();
  for (const auto& sp : *spans) {
    OrderedJson j;
    j["id"] = sp.ID;
    // The spans go out as a flat list; the tree is expressed only through parent_id, which refers
    // to another span's id.
    j["parent_id"] = sp.ParentID;
    j["kind"] = sp.Kind;
    j["name"] = sp.Name;
    j["agent"] = sp.Agent;
    j["start_ms"] = sp.StartMs;
    j["end_ms"] = sp.EndMs;
    j["status"] = sp.Status;
    if (!sp.Error.empty()) j["error"] = sp.Error;
    j["attrs"] = attrsOf(sp.Attrs);
    // A zero MessageID means the span has no message, and both keys are left out. When the
    // position lookup fails, only position is missing and the timeline is still sent.
    if (sp.MessageID) {
      j["message_id"] = sp.MessageID;
      if (auto pos = st->GetMessagePosition(id, sp.MessageID)) j["position"] = *pos;
    }
    list.push_back(std::move(j));
  }
  OrderedJson body;
  body["room"] = id;
  body["group_id"] = group;
  body["spans"] = std::move(list);
  return JsonResponse(200, body);
}

}  // namespace

void RegisterRequestRoutes(Server& s, const AddRoute& add) {
  // The names after the colons are the keys the handlers pass to Param, so both must change
  // together. The lambdas hold s by reference, so the server has to outlive the routes.
  add("GET", "/rooms/:id/requests",
      [&s](const http::Request& req) { return listRequests(s, req); });
  add("GET", "/rooms/:id/requests/:group/timeline",
      [&s](const http::Request& req) { return timeline(s, req); });
}

}  // namespace orv::api
