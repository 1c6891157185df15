#include "base/yaml.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace orv {
namespace {

// A parse takes about 100 bytes of memory per byte of text (a mapping of
// 1 MiB of short keys: about 95 MiB). Large parses wait while those in
// progress would take more than kParseBudget together, so that definition
// files read at once (parallel room creations) cannot take the heap past it;
// small documents pass at once.
constexpr size_t kParseCostPerByte = 100;
constexpr size_t kParseBudget = 512u << 20;
constexpr size_t kUngatedBytes = 16 * 1024;

class ParseGate {
 public:
  // Waits until `cost` (at most the whole budget) fits; returns what it took.
  size_t Enter(size_t cost) EXCLUDES(mu_) {
    cost = std::min(cost, kParseBudget);
    MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return used_ + cost <= kParseBudget; });
    used_ += cost;
    return cost;
  }
  void Leave(size_t cost) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      used_ -= cost;
    }
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  size_t used_ GUARDED_BY(mu_) = 0;
};

ParseGate& Gate() {
  static ParseGate gate;
  return gate;
}

// Holds a large parse's share of the budget for its scope.
class GatePass {
 public:
  explicit GatePass(size_t bytes)
      : cost_(bytes <= kUngatedBytes ? 0 : Gate().Enter(bytes * kParseCostPerByte)) {}
  ~GatePass() {
    if (cost_ != 0) Gate().Leave(cost_);
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;

 private:
  size_t cost_;
};

Error YamlError(const YAML::Exception& e) {
  return Error(std::string("yaml: ") + e.what(), ErrorCode::kInvalid);
}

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

// Walks the document without recursion, counting the bytes its values take
// when every alias is expanded; stops as soon as the count passes `limit`
// (so an alias cycle ends too). True when the document stays within it.
bool WithinExpansion(const YAML::Node& root, size_t limit) {
  constexpr size_t kNodeCost = 8;  // what a node counts besides its text
  size_t total = 0;
  std::vector<YAML::Node> stack{root};
  while (!stack.empty()) {
    YAML::Node n = stack.back();
    stack.pop_back();
    total += kNodeCost;
    if (n.IsScalar()) total += n.Scalar().size();
    if (total > limit) return false;
    if (n.IsSequence()) {
      for (const auto& item : n) stack.push_back(item);
    } else if (n.IsMap()) {
      for (const auto& kv : n) {
        stack.push_back(kv.first);
        stack.push_back(kv.second);
      }
    }
  }
  return true;
}

// Plain scalars that a YAML resolver reads as something other than a
// string: null, booleans (the YAML 1.1 words too, but not the single letters
// y and n, which names use) and anything number-like.
bool resolvesToNonString(std::string_view v) {
  static constexpr std::string_view kWords[] = {
      "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off", "OFF",  ".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN",  "<<",    "="};
  for (std::string_view w : kWords)
    if (v == w) return true;
  // Numbers, dates and times all begin with a digit, or a sign or point
  // before one; quoting every such value is the simple, safe rule.
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i < v.size() && v[i] == '.') ++i;
  if (i < v.size() && (v[i] == 'i' || v[i] == 'I' || v[i] == 'n' || v[i] == 'N') && i > 0)
    return true;  // "-.inf", "+.inf"
  return i < v.size() && v[i] >= '0' && v[i] <= '9';
}

// True when "k: <v>" parses as a mapping whose "k" is the plain scalar v.
// Values that begin with an indicator character, or hold line breaks, tabs
// or edge blanks, are never written plain.
bool readsBackPlain(std::string_view v) {
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(v.front()) != std::string_view::npos)
    return false;
  if (v.find_first_of("\n\r\t") != std::string_view::npos) return false;
  if (v.front() == ' ' || v.back() == ' ') return false;
  try {
    YAML::Node node = YAML::Load("k: " + std::string(v) + "\n");
    if (!node.IsMap() || node.size() != 1) return false;
    YAML::Node value = node["k"];
    return value.IsScalar() && value.Tag() == "?" && value.Scalar() == v;
  } catch (const YAML::Exception&) {
    return false;
  }
}

}  // namespace

size_t YamlExpansionLimit(size_t size) { return 4 * size + 64 * 1024; }

std::string YamlScalar(std::string_view value) {
  if (value.empty()) return "";
  if (!resolvesToNonString(value) && readsBackPlain(value)) return std::string(value);
  return YamlDoubleQuoted(value);
}

bool YamlPlainKeepsText(std::string_view value) { return value.empty() || readsBackPlain(value); }

std::string YamlDoubleQuoted(std::string_view value) {
  YAML::Emitter out;
  out << YAML::DoubleQuoted << std::string(value);
  return out.c_str();
}

Result<YAML::Node> ParseYamlMapping(std::string_view text) {
  if (text.size() > kMaxDefinitionBytes)
    return Fail(Sprintf("yaml: document of %zu bytes is larger than %zu bytes", text.size(),
                        kMaxDefinitionBytes),
                ErrorCode::kTooLarge);
  GatePass pass(text.size());
  try {
    YAML::Node node = YAML::Load(std::string(text));
    if (!WithinExpansion(node, YamlExpansionLimit(text.size())))
      return Fail("yaml: aliases expand the document past " +
                      std::to_string(YamlExpansionLimit(text.size())) + " bytes",
                  ErrorCode::kTooLarge);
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
