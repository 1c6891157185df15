/*
 * Builds outgoing JSON-RPC 2.0 messages as newline-terminated text and turns received text into a
 * checked Message. The encoders share one envelope and one line ending, while ParseMessage tells
 * the kinds of message apart by which keys are present. LineBuffer cuts arriving bytes into lines:
 * Feed adds data, Next takes out a line at a time, and an unfinished tail waits for the next Feed.
 */
#include "mcp/jsonrpc.h"

namespace orv::mcp {

namespace {

std::string line(OrderedJson msg) { return DumpJson(msg) + "\n"; }

OrderedJson envelope() {
  OrderedJson m = OrderedJson::object();
  m["jsonrpc"] = "2.0";
  return m;
}

}  // namespace

std::string EncodeRequest(int64_t id, std::string_view method, const Json& params) {
  OrderedJson m = envelope();
  m["id"] = id;
  m["method"] = method;
  // Null params leave the key out; an empty object is still sent.
  if (!params.is_null()) m["params"] = OrderedJson(params);
  return line(std::move(m));
}

std::string EncodeNotification(std::string_view method, const Json& params) {
  OrderedJson m = envelope();
  m["method"] = method;
  if (!params.is_null()) m["params"] = OrderedJson(params);
  return line(std::move(m));
}

std::string EncodeResult(const Json& id, const Json& result) {
  OrderedJson m = envelope();
  m["id"] = OrderedJson(id);
  m["result"] = OrderedJson(result);
  return line(std::move(m));
}

std::string EncodeError(const Json& id, int code, std::string_view message) {
  OrderedJson m = envelope();
  m["id"] = OrderedJson(id);
  OrderedJson err = OrderedJson::object();
  err["code"] = code;
  err["message"] = message;
  m["error"] = std::move(err);
  return line(std::move(m));
}

Result<Message> ParseMessage(std::string_view text) {
  // Text cut at '\n' from a CRLF stream still ends in '\r'.
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto parsed = ParseJson(text);
  if (!parsed) return Fail("not JSON: " + parsed.error().message(), ErrorCode::kInvalid);
  Json& j = *parsed;
  if (!j.is_object()) return Fail("not a JSON-RPC object", ErrorCode::kInvalid);
  auto version = j.find("jsonrpc");
  if (version == j.end() || *version != "2.0") return Fail("not JSON-RPC 2.0", ErrorCode::kInvalid);

  Message m;
  auto id = j.find("id");
  auto method = j.find("method");
  if (method != j.end()) {
    if (!method->is_string()) return Fail("method is not a string", ErrorCode::kInvalid);
    m.method = method->get<std::string>();
    if (auto p = j.find("params"); p != j.end()) m.params = *p;
    // A null id counts as absent, so {"method":"x","id":null} becomes a notification.
    if (id != j.end() && !id->is_null()) {
      if (!id->is_string() && !id->is_number_integer())
        return Fail("id is neither a string nor an integer", ErrorCode::kInvalid);
      m.kind = Message::Kind::kRequest;
      m.id = *id;
    } else {
      m.kind = Message::Kind::kNotification;
    }
    return m;
  }

  if (id == j.end()) return Fail("neither a method nor an id", ErrorCode::kInvalid);
  m.kind = Message::Kind::kResponse;
  m.id = *id;
  auto result = j.find("result");
  auto error = j.find("error");
  // Equal when both keys are present or both are missing. A "result" of null counts as present.
  if ((result == j.end()) == (error == j.end()))
    return Fail("a response needs exactly one of result and error", ErrorCode::kInvalid);
  if (result != j.end()) {
    m.result = *result;
    return m;
  }
  if (!error->is_object()) return Fail("error is not an object", ErrorCode::kInvalid);
  auto code = error->find("code");
  if (code == error->end() || !code->is_number_integer())
    return Fail("error without an integer code", ErrorCode::kInvalid);
  RpcError e;
  e.code = code->get<int>();
  // A missing or non-string message is tolerated; only the code is mandatory.
  if (auto msg = error->find("message"); msg != error->end() && msg->is_string())
    e.message = msg->get<std::string>();
  m.error = std::move(e);
  return m;
}

void LineBuffer::Feed(std::string_view data) {
  // Discards the rest of an overlong line: while skipping, "xx\nab" leaves only "ab" to buffer.
  while (skipping_ && !data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) return;  // still inside the long line
    data.remove_prefix(nl + 1);
    skipping_ = false;
  }
  buf_.append(data);
}

std::optional<std::string> LineBuffer::Next() {
  auto nl = buf_.find('\n', scanned_);
  if (nl == std::string::npos) {
    // These bytes hold no newline, so the next search starts after them.
    scanned_ = buf_.size();
    // Bounds the memory an endless line can take. With max_ 4, "abcde" is dropped and counted here
    // once; Feed discards its remainder uncounted.
    if (buf_.size() > max_) {
      buf_.clear();
      scanned_ = 0;
      skipping_ = true;
      ++dropped_;
    }
    return std::nullopt;
  }
  std::string out = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  // The erase shifted the remaining text to the front, where a stale offset could miss a newline.
  scanned_ = 0;
  if (out.size() > max_) {
    ++dropped_;
    // Returning nullopt here would hide complete lines still buffered.
    return Next();
  }
  return out;
}

}  // namespace orv::mcp
