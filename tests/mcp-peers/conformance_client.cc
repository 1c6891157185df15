// A command-line MCP client for the conformance scenarios of the
// @modelcontextprotocol/conformance package: `conformance_client <url>`
// connects over Streamable HTTP, lists the tools, calls each once with
// arguments made from its input schema, prints every outcome and ends the
// session.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "mcp/client.h"

namespace {

using namespace std::chrono_literals;

// An argument for every property: numbers count up from 1, texts are
// "test", flags true; a default given by the schema wins.
orv::Json argumentsFor(const orv::Json& schema) {
  orv::Json args = orv::Json::object();
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return args;
  int n = 0;
  for (const auto& [key, prop] : props->items()) {
    if (prop.is_object() && prop.contains("default")) {
      args[key] = prop["default"];
      continue;
    }
    std::string type = prop.is_object() ? prop.value("type", "") : "";
    if (type == "number" || type == "integer") {
      args[key] = ++n;
    } else if (type == "boolean") {
      args[key] = true;
    } else {
      args[key] = "test";
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: conformance_client <url>\n");
    return 2;
  }
  orv::mcp::ServerConfig cfg;
  cfg.name = "conformance";
  cfg.url = argv[argc - 1];
  orv::mcp::Client client(cfg);
  auto tools = client.Tools(orv::Context(), 20s);
  if (!tools) {
    std::fprintf(stderr, "tools: %s\n", tools.error().message().c_str());
    return 1;
  }
  int failures = 0;
  for (const auto& t : *tools) {
    auto r = client.Call(orv::Context(), t.name, argumentsFor(t.inputSchema), 20s);
    failures += r.kind != orv::mcp::CallOutcome::Kind::kOk;
    std::printf("%s -> %d: %s\n", t.name.c_str(), static_cast<int>(r.kind), r.text.c_str());
  }
  client.Stop();
  return failures == 0 ? 0 : 1;
}
