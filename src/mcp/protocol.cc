/*
 * Builds the params of the MCP requests and turns the JSON that comes back into plain structs and
 * text. No function keeps state, so the caller carries what links two calls: the cursor from
 * ParseToolsPage into the next ToolsListParams, and the token given to CallParams, which
 * ParseProgress finds again in the notifications. The parsers of results fail with kInvalid when
 * the result is not an object, but a bad entry inside a list is skipped or reduced to a label.
 * Tool results and resources/read share resourceText and joinLines, so a resource reads the same
 * from either.
 */
#include "mcp/protocol.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace orv::mcp {

namespace {

// A missing key and a value of another type both give the empty text, so callers test only for
// empty and cannot tell the two apart.
std::string stringField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The number of bytes that base64 text stands for: 3 for every 4 digits
// (padding and line breaks aside).
size_t decodedSize(std::string_view b64) {
  // Leaving out the padding makes the rounded-down division exact: "QUI=" has 3 digits, and 3 * 3
  // / 4 gives 2 bytes; "QQ==" has 2, which gives 1.
  size_t digits = 0;
  for (char c : b64)
    if (c != '=' && c != '\n' && c != '\r' && c != ' ') ++digits;
  return digits * 3 / 4;
}

// "[<type> <uri> <mime>, <n> bytes]" with the parts that are there.
std::string label(std::string_view type, const Json& item, const char* dataKey) {
  std::string out = "[" + (type.empty() ? std::string("content") : std::string(type));
  if (std::string uri = stringField(item, "uri"); !uri.empty()) out += " " + uri;
  if (std::string mime = stringField(item, "mimeType"); !mime.empty()) out += " " + mime;
  // A null dataKey means no size is wanted, as for a text resource, whose text follows the label.
  if (dataKey) {
    if (auto d = item.find(dataKey); d != item.end() && d->is_string())
      out += Sprintf(", %zu bytes", decodedSize(d->get_ref<const std::string&>()));
  }
  return out + "]";
}

// An embedded resource (a tool result's item, or one of resources/read).
std::string resourceText(const Json& r) {
  // Text wins when an item has both text and blob. An empty text still counts and gives the label
  // with an empty line after it.
  if (auto t = r.find("text"); t != r.end() && t->is_string())
    return label("resource", r, nullptr) + "\n" + t->get<std::string>();
  return label("resource", r, "blob");
}

// Line feeds go only between parts, and an empty part keeps its line: "a", "" and "b" give
// "a\n\nb".
std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

}  // namespace

Json InitializeParams() {
  Json p;
  p["protocolVersion"] = kProtocolVersion;
  // Set explicitly, because a default Json would be encoded as null instead of {}.
  p["capabilities"] = Json::object();
  p["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  return p;
}

Result<std::string> CheckInitializeResult(const Json& result) {
  if (!result.is_object())
    return Fail("initialize: the answer is not an object", ErrorCode::kInvalid);
  std::string version = stringField(result, "protocolVersion");
  if (version.empty())
    return Fail("initialize: the answer has no protocolVersion", ErrorCode::kInvalid);
  // Any listed version will do, not just the one asked for: a server that answers "2024-11-05" to
  // our "2025-06-18" is accepted.
  if (std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) ==
      kSupportedVersions.end())
    return Fail("initialize: the server speaks protocol version " + Quote(version) +
                    ", which this client does not support",
                ErrorCode::kInvalid);
  return version;
}

bool OffersResources(const Json& result) {
  if (!result.is_object()) return false;
  auto caps = result.find("capabilities");
  // The contains test must come first, since operator[] on a const Json needs the key to exist. An
  // empty object declares the capability; null or true does not.
  return caps != result.end() && caps->is_object() && caps->contains("resources") &&
         (*caps)["resources"].is_object();
}

Json ToolsListParams(const std::optional<std::string>& cursor) {
  // EncodeRequest leaves out null params, so the first page is asked for without any.
  if (!cursor) return Json();
  Json p;
  p["cursor"] = *cursor;
  return p;
}

Result<ToolsPage> ParseToolsPage(const Json& result) {
  if (!result.is_object())
    return Fail("tools/list: the answer is not an object", ErrorCode::kInvalid);
  ToolsPage page;
  auto tools = result.find("tools");
  // A missing or null list is an empty page; a value of another type fails the page as a whole.
  if (tools != result.end() && !tools->is_null()) {
    if (!tools->is_array()) return Fail("tools/list: tools is not a list", ErrorCode::kInvalid);
    for (const auto& t : *tools) {
      if (!t.is_object()) continue;
      Tool tool;
      tool.name = stringField(t, "name");
      if (tool.name.empty()) continue;
      // Tested before the tool is stored, so a task-only tool is known by name alone and never
      // reaches page.tools.
      if (auto ex = t.find("execution");
          ex != t.end() && ex->is_object() && stringField(*ex, "taskSupport") == "required") {
        page.taskOnly.push_back(tool.name);
        continue;
      }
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
  // An empty cursor counts as none, so a caller that pages until nextCursor is unset stops here.
  auto next = result.find("nextCursor");
  if (next != result.end() && next->is_string() && !next->get<std::string>().empty())
    page.nextCursor = next->get<std::string>();
  return page;
}

Result<CallText> ParseCallResult(const Json& result) {
  if (!result.is_object())
    return Fail("tools/call: the answer is not an object", ErrorCode::kInvalid);
  CallText out;
  if (auto e = result.find("isError"); e != result.end() && e->is_boolean())
    out.isError = e->get<bool>();
  std::vector<std::string> parts;
  auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      std::string type = stringField(item, "type");
      if (type == "text") {
        parts.push_back(stringField(item, "text"));
      } else if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        parts.push_back(resourceText(item["resource"]));
      } else {
        // A "resource" item without a resource object ends up here too, and becomes "[resource]"
        // if it has no uri, mimeType or data itself.
        parts.push_back(label(type, item, "data"));
      }
    }
  }
  // This counts items, not characters: a single text item with an empty text fills parts, so
  // structuredContent is not used and the result is empty.
  if (parts.empty()) {
    if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null())
      parts.push_back(DumpJson(*sc));
  }
  out.text = joinLines(parts);
  return out;
}

Json CallParams(const std::string& tool, const Json& args, const std::string& progressToken) {
  Json p;
  p["name"] = tool;
  p["arguments"] = args;
  p["_meta"] = {{"progressToken", progressToken}};
  return p;
}

std::optional<Progress> ParseProgress(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto token = params.find("progressToken");
  auto progress = params.find("progress");
  if (token == params.end() || progress == params.end() || !progress->is_number())
    return std::nullopt;
  Progress p;
  // Both forms become text, because CallParams sends a text token: the number 7 and the text "7"
  // compare equal afterwards.
  if (token->is_string()) {
    p.token = token->get<std::string>();
  } else if (token->is_number_integer()) {
    p.token = std::to_string(token->get<int64_t>());
  } else {
    return std::nullopt;
  }
  p.progress = progress->get<double>();
  if (auto t = params.find("total"); t != params.end() && t->is_number())
    p.total = t->get<double>();
  p.message = stringField(params, "message");
  return p;
}

std::string ProgressText(const Progress& p) {
  auto num = [](double v) {
    // Whole numbers print without a fraction. The finite test and the bound keep the cast within
    // the range of long long; others take four digits, so 33.333 gives "33.33" and 1e15 gives
    // "1e+15".
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
      return std::to_string(static_cast<long long>(v));
    return Sprintf("%.4g", v);
  };
  std::string out;
  // Only a zero progress without total but with a message is left out. Zero of 5 with "copying"
  // gives "0/5 copying"; zero with nothing else gives "0".
  if (p.progress != 0 || p.total || p.message.empty())
    out = num(p.progress) + (p.total ? "/" + num(*p.total) : "");
  if (!p.message.empty()) out += (out.empty() ? "" : " ") + p.message;
  return out;
}

Json ReadResourceParams(const std::string& uri) {
  Json p;
  p["uri"] = uri;
  return p;
}

Result<std::string> ParseReadResourceResult(const Json& result) {
  if (!result.is_object())
    return Fail("resources/read: the answer is not an object", ErrorCode::kInvalid);
  auto contents = result.find("contents");
  // Stricter than ParseToolsPage: a missing list is an error here, while an empty one gives an
  // empty text.
  if (contents == result.end() || !contents->is_array())
    return Fail("resources/read: the answer has no contents list", ErrorCode::kInvalid);
  std::vector<std::string> parts;
  for (const auto& item : *contents)
    if (item.is_object()) parts.push_back(resourceText(item));
  return joinLines(parts);
}

}  // namespace orv::mcp
