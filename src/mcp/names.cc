/*
 * Builds the function names offered for server tools and checks configured server names.
 * ToolName() replaces characters outside the allowed set and shortens long results with a hash.
 * UniqueToolName() starts from that name and numbers it until it is not in the caller's set, then
 * records it there.
 */
#include "mcp/names.h"

#include <cstdint>

#include "base/log.h"

namespace orv::mcp {

namespace {

constexpr size_t kMaxServerName = 32;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void appendSafe(std::string& out, std::string_view s) {
  for (char c : s) out += allowed(c) ? c : '_';
}

// FNV-1a over server, a separator byte and tool: stable across runs.
uint32_t nameHash(std::string_view server, std::string_view tool) {
  uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (char c : server) mix(static_cast<unsigned char>(c));
  // The zero byte marks the border, so "ab" + "c" and "a" + "bc" feed different bytes to the hash.
  mix(0);
  for (char c : tool) mix(static_cast<unsigned char>(c));
  return h;
}

}  // namespace

bool IsServerName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServerName) return false;
  for (char c : name)
    if (!allowed(c)) return false;
  return true;
}

std::string ToolName(std::string_view server, std::string_view tool) {
  std::string name = "mcp_";
  appendSafe(name, server);
  name += '_';
  appendSafe(name, tool);
  if (name.size() <= kMaxToolName) return name;
  // 64 - 9 leaves 55 characters; "_" and 8 hex digits fill it up to 64 again. The hash uses the
  // names before replacement and cutting.
  name.resize(kMaxToolName - 9);
  name += Sprintf("_%08x", nameHash(server, tool));
  return name;
}

std::string UniqueToolName(std::string_view server, std::string_view tool,
                           std::set<std::string>& taken) {
  const std::string base = ToolName(server, tool);
  std::string name = base;
  for (int n = 2; taken.contains(name); ++n) {
    std::string suffix = "_" + std::to_string(n);
    // Cuts `base`, not the previous try, so suffixes do not pile up: a 64-character base gives 62
    // characters plus "_2", then 62 plus "_3".
    name = base.substr(0, std::min(base.size(), kMaxToolName - suffix.size())) + suffix;
  }
  taken.insert(name);
  return name;
}

}  // namespace orv::mcp
