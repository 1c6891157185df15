// Helpers of the REST handlers: JSON responses by the server's rules, body
// binding, and the {"error": …} / {"status": "ok"} answers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api/http/request.h"
#include "base/json.h"

namespace orv::api {

http::Response JsonResponse(int status, const Json& body);
http::Response JsonResponse(int status, const OrderedJson& body);
// {"error": text}
http::Response ErrorResponse(int status, std::string_view text);
// {"status": "ok"}
http::Response OkResponse();
// 413 {"error": …}: a file that the reading endpoints refuse to load.
http::Response FileTooLargeResponse(uint64_t limit);

// Binds a JSON request body. An empty body binds as an empty object. A body
// with a content type other than JSON is answered 415 {"message":
// "Unsupported Media Type"}; one that does not decode, or is not an object,
// 400 {"message": the decoder's text}; so is an object (at any depth) with
// more than 1 000 keys. Decoding takes time linear in the body. The object's keys come back in
// lower case, so every handler matches body keys without regard to letter case; of two keys that
// fold alike, the later one wins.
[[nodiscard]] std::expected<OrderedJson, http::Response> BindJson(const http::Request& req);
// As BindJson, for handlers that answer a body they cannot decode themselves:
// every failure, another content type included, is 400 {"error": text}.
[[nodiscard]] std::expected<OrderedJson, http::Response> BindJsonAnswered(const http::Request& req);

// Reads one field of a bound body: absent or null leaves `out` unchanged; a
// value of another type is answered 400 {"message": …} like the decoder.
[[nodiscard]] std::expected<void, http::Response> BodyString(const OrderedJson& body,
                                                             const char* key, std::string& out);
[[nodiscard]] std::expected<void, http::Response> BodyBool(const OrderedJson& body, const char* key,
                                                           bool& out);
[[nodiscard]] std::expected<void, http::Response> BodyStringList(const OrderedJson& body,
                                                                 const char* key,
                                                                 std::vector<std::string>& out);

// True for requests that change state (POST, PUT, PATCH, DELETE) whose Origin
// names another authority than the Host header; such requests are answered
// 403 {"error": "forbidden origin"}.
bool ForeignOriginWrite(const http::Request& req);

}  // namespace orv::api
