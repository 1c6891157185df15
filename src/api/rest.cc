/*
 * Builds the JSON answers of the handlers and turns request bodies into checked fields. A handler
 * binds the body through BindJson or BindJsonAnswered, which share one decoder and differ only in
 * how they answer a failure, then reads single fields from the resulting object with the Body
 * functions. Binding and reading return a finished HTTP answer as their error, so a handler can
 * pass a failure straight on. Nothing here keeps state between requests.
 */
#include "api/rest.h"

#include "api/http/server.h"
#include "base/text.h"

namespace orv::api {
namespace {

// More keys in one object than any route reads: refused before folding.
constexpr size_t kMaxBodyKeys = 1000;

http::Response Make(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

http::Response MessageResponse(int status, std::string_view text) {
  Json body;
  body["message"] = std::string(text);
  return Make(status, JsonBody(body));
}

// The answer comes wrapped as the error of an expected, so the field readers return it as it is.
// BodyBool on a key "x" that holds a number answers: json: cannot unmarshal field "x": expected
// boolean.
std::unexpected<http::Response> TypeError(const char* key, const char* want) {
  return std::unexpected(MessageResponse(
      400, std::string("json: cannot unmarshal field \"") + key + "\": expected " + want));
}

}  // namespace

http::Response JsonResponse(int status, const Json& body) { return Make(status, JsonBody(body)); }
http::Response JsonResponse(int status, const OrderedJson& body) {
  return Make(status, JsonBody(body));
}

http::Response ErrorResponse(int status, std::string_view text) {
  Json body;
  body["error"] = std::string(text);
  return Make(status, JsonBody(body));
}

http::Response OkResponse() {
  Json body;
  body["status"] = "ok";
  return Make(200, JsonBody(body));
}

http::Response FileTooLargeResponse(uint64_t limit) {
  return ErrorResponse(413, "file is larger than " + std::to_string(limit) + " bytes");
}

namespace {

// Why a body did not bind: another content type, or the decoder's text.
struct BindFailure {
  bool wrongType = false;
  std::string text;
};

std::expected<OrderedJson, BindFailure> decodeBody(const http::Request& req) {
  // This comes before the content type check, so a blank body binds as an empty object whatever
  // its Content-Type, or with none.
  if (Trim(req.body).empty()) return OrderedJson::object();
  // Lower-casing and comparing by prefix accepts "Application/JSON; charset=utf-8", parameters
  // included.
  std::string type = ToLowerAscii(req.Header("Content-Type"));
  if (!type.starts_with("application/json"))
    return std::unexpected(BindFailure{true,
                                       "request body must be JSON (Content-Type: "
                                       "application/json)"});
  auto parsed = ParseOrderedJson(req.body, kMaxBodyKeys);
  if (!parsed) return std::unexpected(BindFailure{false, parsed.error().message()});
  if (parsed->is_null()) return OrderedJson::object();
  if (!parsed->is_object())
    return std::unexpected(BindFailure{
        false, "json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object"});
  // Keys are matched without regard to ASCII letter case: the object's own
  // keys are folded to lower case here (of two that fold alike the later
  // wins); nested values are moved across untouched.
  OrderedJson folded = OrderedJson::object();
  // An ordered object has no index, so each insertion searches the keys already there; the key
  // limit given to the parser keeps that cost bounded.
  for (auto& [key, value] : parsed->items()) folded[ToLowerAscii(key)] = std::move(value);
  return folded;
}

}  // namespace

std::expected<OrderedJson, http::Response> BindJson(const http::Request& req) {
  auto body = decodeBody(req);
  if (body) return std::move(*body);
  if (body.error().wrongType)
    return std::unexpected(MessageResponse(415, "Unsupported Media Type"));
  return std::unexpected(MessageResponse(400, body.error().text));
}

std::expected<OrderedJson, http::Response> BindJsonAnswered(const http::Request& req) {
  auto body = decodeBody(req);
  if (body) return std::move(*body);
  return std::unexpected(ErrorResponse(400, body.error().text));
}

// The lookup is exact, so `key` must be given in lower case, the form the binders fold to: a
// body's "Name" is found only as "name". The same holds for the other field readers.
std::expected<void, http::Response> BodyString(const OrderedJson& body, const char* key,
                                               std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, "string");
  out = it->get<std::string>();
  return {};
}

std::expected<void, http::Response> BodyBool(const OrderedJson& body, const char* key, bool& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(key, "boolean");
  out = it->get<bool>();
  return {};
}

std::expected<void, http::Response> BodyStringList(const OrderedJson& body, const char* key,
                                                   std::vector<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError(key, "list of strings");
  // Items are collected aside first, so ["a", 1] fails at its second item with `out` untouched,
  // while [] does replace `out` with an empty list.
  std::vector<std::string> items;
  for (const auto& v : *it) {
    if (!v.is_string()) return TypeError(key, "list of strings");
    items.push_back(v.get<std::string>());
  }
  out = std::move(items);
  return {};
}

bool ForeignOriginWrite(const http::Request& req) {
  // The list names the methods that pass, so one that is not on it, known or not, goes on to the
  // origin check.
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  std::string origin = req.Header("Origin");
  // A request without an Origin does not count as foreign; clients other than browsers commonly
  // send none.
  if (origin.empty()) return false;
  return !http::OriginAllowed(origin, req.Header("Host"));
}

}  // namespace orv::api
