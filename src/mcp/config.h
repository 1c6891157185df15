// The MCP server configuration: one JSON file in the shape other MCP clients
// use, {"mcpServers": {"<name>": {"command", "args", "env", "cwd"}}}, or
// {"url", "headers"} for a server reached by Streamable HTTP.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::mcp {

struct ServerConfig {
  std::string name;
  std::string command;            // stdio: the program
  std::vector<std::string> args;  // its arguments
  // Added to the base environment (BaseEnvironment); values may name the
  // server's environment variables as ${NAME}.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path cwd;  // empty: the server's own
  // Streamable HTTP instead: the endpoint and extra request headers, whose
  // values may name environment variables as ${NAME}.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Config {
  std::vector<ServerConfig> servers;  // in file order
  // One line per entry (or file) that was skipped: "<name>: <reason>".
  std::vector<std::string> errors;
};

// The file named by MCP_CONFIG, or "mcp.json" when it is unset or empty.
std::filesystem::path ConfigPath();

// Parses the text of a configuration file; a relative cwd is taken against
// `baseDir`. Entries that do not parse are skipped and named in `errors`.
Config ParseConfig(std::string_view text, const std::filesystem::path& baseDir);

// Reads and parses the file; a missing file is an empty configuration, an
// unreadable one an empty configuration with one error.
Config LoadConfig(const std::filesystem::path& path);

}  // namespace orv::mcp
