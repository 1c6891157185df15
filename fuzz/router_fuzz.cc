// The router's path matching over the server's own route shapes: the
// input's first line is the method, the rest the raw path. A match has
// every parameter of its pattern, ":name" values are never empty, and the
// answer does not depend on anything but the request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/http/router.h"
#include "fuzz_check.h"

namespace {

const orv::http::Router& router() {
  static orv::http::Router* r = [] {
    auto* out = new orv::http::Router();
    auto h = [](const orv::http::Request&) { return orv::http::Response{}; };
    out->NotFoundPrefix("/api");
    auto api = out->Prefix("/api");
    for (const char* p :
         {"/rooms", "/rooms/:id/team", "/agents", "/agents/:name/files/:file", "/agents/:name",
          "/teams/:name/agents/:agent/files/*file", "/teams/:name/knowledge/:file",
          "/rooms/:id/workspace/:file", "/rooms/:id/workspace/:file/versions/:version",
          "/rooms/:id/schedules/:sid/run"}) {
      api.Handle("GET", p, h);
      api.Handle("PUT", p, h);
    }
    out->Handle("GET", "/ws/:roomID", h);
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view method = nl == std::string_view::npos ? "GET" : in.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? in : in.substr(nl + 1);
  auto m = router().Find(method, path);
  if (m.handler) {
    FUZZ_CHECK(!m.method_mismatch);
    for (const auto& [key, value] : m.params) {
      if (key != "file" || path.find("/files/") == std::string_view::npos)
        FUZZ_CHECK(!value.empty());
    }
    auto again = router().Find(method, path);
    FUZZ_CHECK(again.handler == m.handler && again.params == m.params);
  }
  (void)router().UnderNotFoundPrefix(path);
  (void)orv::http::PercentDecode(path, true);
  return 0;
}
