/*
 * Builds the parameters of the MCP requests and reads their results, without doing any I/O or
 * keeping state. Each parser fails when the result itself is not an object, but is lenient about
 * most details inside it, so one odd entry does not lose the rest. A caller walks the tool list by
 * passing the nextCursor of one parsed page to ToolsListParams() for the next.
 */
#include "mcp/protocol.h"

namespace orv::mcp {

namespace {

// Returns an empty string both for a missing field and for one of another type, so callers test
// only for empty. `obj` has to be an object.
std::string stringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json InitializeParams() {
  Json p;
  p["protocolVersion"] = kProtocolVersion;
  p["capabilities"] = Json::object();
  p["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  return p;
}

Result<std::string> CheckInitializeResult(const Json& result) {
  if (!result.is_object()) return Fail("initialize: the answer is not an object", ErrorCode::kInvalid);
  std::string version = stringField(result, "protocolVersion");
  if (version.empty()) return Fail("initialize: the answer has no protocolVersion", ErrorCode::kInvalid);
  return version;
}

Json ToolsListParams(const std::optional<std::string>& cursor) {
  // A null value makes EncodeRequest() leave "params" out altogether.
  if (!cursor) return Json();
  Json p;
  p["cursor"] = *cursor;
  return p;
}

Result<ToolsPage> ParseToolsPage(const Json& result) {
  if (!result.is_object()) return Fail("tools/list: the answer is not an object", ErrorCode::kInvalid);
  ToolsPage page;
  auto tools = result.find("tools");
  // A missing or null list gives an empty page; only a value of another type is an error.
  if (tools != result.end() && !tools->is_null()) {
    if (!tools->is_array()) return Fail("tools/list: tools is not a list", ErrorCode::kInvalid);
    for (const auto& t : *tools) {
      if (!t.is_object()) continue;
      Tool tool;
      tool.name = stringField(t, "name");
      if (tool.name.empty()) continue;
      tool.description = stringField(t, "description");
      auto schema = t.find("inputSchema");
      if (schema != t.end() && schema->is_object()) {
        tool.inputSchema = *schema;
      } else {
        tool.inputSchema = {{"type", "object"}, {"properties", Json::object()}};
      }
      page.tools.push_back(std::move(tool));
    }
  }
  auto next = result.find("nextCursor");
  // An empty cursor counts as none, so such a page reads as the last one.
  if (next != result.end() && next->is_string() && !next->get<std::string>().empty())
    page.nextCursor = next->get<std::string>();
  return page;
}

Result<CallText> ParseCallResult(const Json& result) {
  if (!result.is_object()) return Fail("tools/call: the answer is not an object", ErrorCode::kInvalid);
  CallText out;
  // Anything but a real boolean leaves isError false; the string "true" does not count.
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) out.isError = e->get<bool>();
  std::vector<std::string> parts;
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      std::string type = stringField(item, "type");
      if (type == "text") {
        parts.push_back(stringField(item, "text"));
      } else if (type == "resource" && item.contains("resource") && item["resource"].is_object() &&
                 item["resource"].contains("text")) {
        parts.push_back(stringField(item["resource"], "text"));
      } else {
        // Names what cannot be shown as text. Absent fields add nothing, and an item without a
        // type and other fields becomes "[content]".
        std::string label = "[" + (type.empty() ? std::string("content") : type);
        if (std::string mime = stringField(item, "mimeType"); !mime.empty()) label += " " + mime;
        if (std::string uri = stringField(item, "uri"); !uri.empty()) label += " " + uri;
        parts.push_back(label + "]");
      }
    }
  }
  // The test is on the number of parts, not their length: one empty text item is enough to keep
  // structuredContent out.
  if (parts.empty()) {
    if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null())
      parts.push_back(DumpJson(*sc));
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.text += "\n";
    out.text += parts[i];
  }
  return out;
}

}  // namespace orv::mcp
