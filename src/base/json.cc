#include "base/json.h"

namespace orv {

void EscapeHtmlInJson(std::string& text) {
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  text.swap(out);
}

namespace {

template <class J>
std::string DumpImpl(const J& value) {
  std::string out = value.dump(-1, ' ', false, J::error_handler_t::replace);
  EscapeHtmlInJson(out);
  return out;
}

template <class J>
Result<J> ParseImpl(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorCode::kInvalid);
  }
}

}  // namespace

std::string DumpJson(const Json& value) { return DumpImpl(value); }
std::string DumpJson(const OrderedJson& value) { return DumpImpl(value); }

std::string JsonBody(const Json& value) {
  std::string out = DumpImpl(value);
  out.push_back('\n');
  return out;
}
std::string JsonBody(const OrderedJson& value) {
  std::string out = DumpImpl(value);
  out.push_back('\n');
  return out;
}

Result<Json> ParseJson(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  return ParseImpl<OrderedJson>(text);
}

}  // namespace orv
