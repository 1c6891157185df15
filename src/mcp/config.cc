/*
 * Turns the text of the MCP configuration into a list of server entries plus a list of readable
 * complaints. LoadConfig reads the file and hands its text to ParseConfig together with the file's
 * directory; ParseConfig walks the entries and has parseEntry fill one ServerConfig for each valid
 * name. A bad entry costs only itself: it becomes one error line and the walk goes on. No state is
 * kept between calls.
 */
#include "mcp/config.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/names.h"

namespace orv::mcp {

namespace {

// The entry's fields, or the reason it is skipped.
std::string parseEntry(const OrderedJson& v, const std::filesystem::path& baseDir,
                       ServerConfig& out) {
  // An empty return means success, so a failure has to name a reason. `out` may be half filled by
  // then; the caller drops it.
  if (!v.is_object()) return "not an object";
  // A "command" key wins over "url": with both present, even when the command is null, the entry
  // is read as a stdio server and the url is ignored.
  if (auto url = v.find("url"); url != v.end() && !url->is_null() && !v.contains("command")) {
    if (!url->is_string()) return "\"url\" must be a string";
    std::string u = url->get<std::string>();
    std::string lower = ToLowerAscii(u.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
      return "\"url\" must begin with http:// or https://";
    if (u.find_first_of(" \r\n\t") != std::string::npos)
      return "\"url\" must not contain white space";
    out.url = std::move(u);
    if (auto headers = v.find("headers"); headers != v.end() && !headers->is_null()) {
      if (!headers->is_object()) return "\"headers\" must be an object of strings";
      for (const auto& [key, value] : headers->items()) {
        if (!value.is_string()) return "\"headers\" must be an object of strings";
        // A name is visible ASCII without a colon. Bytes above 127 fail either way: as negative
        // values under the first test, or under the last one where char is unsigned.
        bool token = !key.empty();
        for (char c : key)
          if (c <= ' ' || c == ':' || c >= 127) token = false;
        std::string val = value.get<std::string>();
        // A line break in a value would begin another header line in the request.
        if (!token || val.find_first_of("\r\n") != std::string::npos)
          return "\"headers\" has an invalid header " + Quote(key);
        out.headers.emplace_back(key, std::move(val));
      }
    }
    return {};
  }
  auto command = v.find("command");
  if (command == v.end() || !command->is_string() || command->get<std::string>().empty())
    return "\"command\" (or \"url\") must be a non-empty string";
  out.command = command->get<std::string>();
  if (auto args = v.find("args"); args != v.end() && !args->is_null()) {
    if (!args->is_array()) return "\"args\" must be a list of strings";
    for (const auto& a : *args) {
      if (!a.is_string()) return "\"args\" must be a list of strings";
      out.args.push_back(a.get<std::string>());
    }
  }
  if (auto env = v.find("env"); env != v.end() && !env->is_null()) {
    if (!env->is_object()) return "\"env\" must be an object of strings";
    for (const auto& [key, value] : env->items()) {
      if (!value.is_string()) return "\"env\" must be an object of strings";
      // The environment holds "NAME=value" strings that end at a null byte, so a name can contain
      // neither character.
      if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos)
        return "\"env\" has an invalid variable name " + Quote(key);
      out.env.emplace_back(key, value.get<std::string>());
    }
  }
  if (auto cwd = v.find("cwd"); cwd != v.end() && !cwd->is_null()) {
    if (!cwd->is_string()) return "\"cwd\" must be a string";
    std::filesystem::path p = cwd->get<std::string>();
    // With the base /etc/orv, a cwd of "../data" becomes /etc/data. An empty cwd stays empty.
    if (!p.empty() && p.is_relative()) p = baseDir / p;
    out.cwd = p.lexically_normal();
  }
  return {};
}

}  // namespace

std::filesystem::path ConfigPath() {
  const char* v = std::getenv("MCP_CONFIG");
  return v && *v ? std::filesystem::path(v) : std::filesystem::path("mcp.json");
}

Config ParseConfig(std::string_view text, const std::filesystem::path& baseDir) {
  Config cfg;
  auto parsed = ParseOrderedJson(text);
  if (!parsed) {
    cfg.errors.push_back("not valid JSON: " + parsed.error().message());
    return cfg;
  }
  if (!parsed->is_object()) {
    cfg.errors.push_back("not a JSON object");
    return cfg;
  }
  auto servers = parsed->find("mcpServers");
  // A file without servers is valid and gives no error.
  if (servers == parsed->end() || servers->is_null()) return cfg;
  if (!servers->is_object()) {
    cfg.errors.push_back("\"mcpServers\" is not an object");
    return cfg;
  }
  for (const auto& [name, value] : servers->items()) {
    if (!IsServerName(name)) {
      cfg.errors.push_back(Quote(name) +
                           ": a server name is 1 to 32 characters from A-Z, a-z, 0-9, _ and -");
      continue;
    }
    ServerConfig sc;
    sc.name = name;
    if (std::string why = parseEntry(value, baseDir, sc); !why.empty()) {
      cfg.errors.push_back(name + ": " + why);
      continue;
    }
    cfg.servers.push_back(std::move(sc));
  }
  return cfg;
}

Config LoadConfig(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    Config cfg;
    if (!text.error().Is(ErrorCode::kNotFound)) cfg.errors.push_back(text.error().message());
    return cfg;
  }
  std::error_code ec;
  // A bare "mcp.json" has an empty parent path; made absolute first, it yields the real directory.
  std::filesystem::path base = std::filesystem::absolute(path, ec).parent_path();
  if (ec) base = path.parent_path();
  return ParseConfig(*text, base);
}

}  // namespace orv::mcp
