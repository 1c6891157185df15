#include "base/yaml.h"

#include <charconv>

namespace orv {
namespace {

Error YamlError(const YAML::Exception& e) { return Error(std::string("yaml: ") + e.what(), ErrorCode::kInvalid); }

Error TypeError(const YAML::Node& node, const char* key, const char* want) {
  return Error(std::string("yaml: line ") + std::to_string(node.Mark().line + 1) +
                   ": cannot unmarshal " + key + " into " + want,
               ErrorCode::kInvalid);
}

// The value under `key`, or an undefined node for absent and null values.
YAML::Node Lookup(const YAML::Node& map, const char* key) {
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      if (it->second.IsNull()) break;
      return it->second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

Result<YAML::Node> ParseYamlMapping(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap()) return Fail(TypeError(node, "document", "a mapping"));
    return node;
  } catch (const YAML::Exception& e) {
    return Fail(YamlError(e));
  }
}

Status YamlString(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node v = Lookup(map, key);
  if (!v.IsDefined()) return {};
  if (!v.IsScalar()) return Fail(TypeError(v, key, "a string"));
  out = v.Scalar();
  return {};
}

Status YamlBool(const YAML::Node& map, const char* key, bool& out) {
  YAML::Node v = Lookup(map, key);
  if (!v.IsDefined()) return {};
  if (!v.IsScalar()) return Fail(TypeError(v, key, "a boolean"));
  const std::string& s = v.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
  } else if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
  } else {
    return Fail(TypeError(v, key, "a boolean"));
  }
  return {};
}

Status YamlInt64(const YAML::Node& map, const char* key, int64_t& out) {
  YAML::Node v = Lookup(map, key);
  if (!v.IsDefined()) return {};
  if (!v.IsScalar()) return Fail(TypeError(v, key, "a whole number"));
  const std::string& s = v.Scalar();
  const char* begin = s.data() + (s.starts_with('+') ? 1 : 0);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || begin == end)
    return Fail(TypeError(v, key, "a whole number"));
  out = value;
  return {};
}

Status YamlStringList(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  YAML::Node v = Lookup(map, key);
  if (!v.IsDefined()) return {};
  if (!v.IsSequence()) return Fail(TypeError(v, key, "a list of strings"));
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (item.IsNull()) {
      items.emplace_back();
      continue;
    }
    if (!item.IsScalar()) return Fail(TypeError(item, key, "a string"));
    items.push_back(item.Scalar());
  }
  out = std::move(items);
  return {};
}

Result<YAML::Node> YamlMapping(const YAML::Node& map, const char* key) {
  YAML::Node v = Lookup(map, key);
  if (!v.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
  if (!v.IsMap()) return Fail(TypeError(v, key, "a mapping"));
  return v;
}

}  // namespace orv
