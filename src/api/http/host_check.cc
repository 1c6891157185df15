/*
 * Decides from a Host header value whether a request may be answered. Both the configured names
 * and the incoming header pass through HostName, so the two sides have one canonical form and
 * plain string equality is enough to compare them. An empty result stands for a malformed value
 * and is refused; a "*" entry ends the check before any parsing, and loopback names pass without
 * being listed.
 */
#include "api/http/host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace orv::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for an empty view too, so a value with an empty port such as "localhost:" still yields its
// name.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string HostName(std::string_view h) {
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  std::string_view name;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = h.substr(close + 1);
    // For "[::1]:8080" the bracket closes at index 4, which leaves ":8080" here and "::1" as the
    // name; anything but a port after the bracket is malformed.
    if (!rest.empty() && (!rest.starts_with(':') || !allDigits(rest.substr(1)))) return "";
    name = h.substr(1, close - 1);
  } else {
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      if (h.find(':', colon + 1) != std::string_view::npos) return "";  // bare IPv6: malformed
      if (!allDigits(h.substr(colon + 1))) return "";
      name = h.substr(0, colon);
    } else {
      name = h;
    }
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.find_first_of(" \t/\\@") != std::string_view::npos) return "";
  return lower(name);
}

bool IsLoopbackName(std::string_view name) {
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  std::string s(name);
  unsigned char v4[4];
  // inet_pton needs the terminated copy and takes only four-part dotted addresses, so "127.1" ends
  // up false.
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kLoopback, 16) == 0) return true;
    return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
  }
  return false;
}

HostCheck::HostCheck(std::vector<std::string> allowed) {
  for (auto& a : allowed) {
    if (a == "*") allowAll_ = true;
    std::string name = HostName(a);
    if (!name.empty()) allowed_.push_back(std::move(name));
  }
}

bool HostCheck::Allows(std::string_view hostHeader) const {
  if (allowAll_) return true;
  std::string name = HostName(hostHeader);
  if (name.empty()) return false;
  if (IsLoopbackName(name)) return true;
  return std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end();
}

}  // namespace orv::http
