// The multipart reader of uploads. The first line of the input is the
// Content-Type header, the rest the body. Parts never reach past the body,
// and a well-formed body built from the parsed parts parses back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http/multipart.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto parts = orv::http::ParseMultipart(type, body);
  if (!parts) return 0;
  size_t total = 0;
  for (const auto& p : *parts) total += p.data.size();
  FUZZ_CHECK(total <= body.size());
  (void)orv::http::FindFile(*parts, "file");
  (void)orv::http::FormValue(*parts, "team");

  // Parts whose data cannot hold the boundary round-trip.
  const std::string boundary = "fuzzBoundary7MA4YWxkTrZu0gW";
  std::string rebuilt;
  for (const auto& p : *parts) {
    if (p.data.find("--" + boundary) != std::string::npos) return 0;
    if (p.name.find_first_of("\"\r\n") != std::string::npos) return 0;
    if (p.filename.find_first_of("\"\r\n") != std::string::npos) return 0;
    rebuilt += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) rebuilt += "; filename=\"" + p.filename + "\"";
    rebuilt += "\r\n\r\n" + p.data + "\r\n";
  }
  rebuilt += "--" + boundary + "--\r\n";
  auto again = orv::http::ParseMultipart("multipart/form-data; boundary=" + boundary, rebuilt);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == parts->size());
  for (size_t i = 0; i < parts->size(); ++i) FUZZ_CHECK((*again)[i].data == (*parts)[i].data);
  return 0;
}
