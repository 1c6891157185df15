/*
 * Runs JSON config texts through ParseConfig, and paths on disk through LoadConfig, then compares
 * the servers and error messages that come back. The table cases flatten each parsed server to one
 * string with describe, so order and content are checked together and a mismatch prints as
 * readable text. ParseConfig is handed the directory that a relative cwd is resolved against,
 * while LoadConfig has to take it from the path of the file.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace orv::mcp {
namespace {

// Both lists are compared whole and in order, so a case must spell out each message it provokes,
// and an empty `errors` asserts that nothing was reported.
struct ConfigCase {
  const char* name;
  std::string text;
  std::vector<std::string> servers;  // "name|command|args joined by ,|env k=v joined by ,|cwd"
  std::vector<std::string> errors;
};
// gtest finds this overload by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// The first five fields are written even when empty, so a server with only a command "z" becomes
// "zeta|z|||". A URL and its headers are appended only if there is a URL.
std::string describe(const ServerConfig& s) {
  std::string args, env;
  for (const auto& a : s.args) args += (args.empty() ? "" : ",") + a;
  // Variables come out in iteration order, and the "Full" case expects TOKEN before MODE, so the
  // env container has to keep the order of the file rather than sort by name.
  for (const auto& [k, v] : s.env) env += (env.empty() ? "" : ",") + k + "=" + v;
  std::string out = s.name + "|" + s.command + "|" + args + "|" + env + "|" + s.cwd.string();
  if (s.url.empty()) return out;
  out += "|" + s.url;
  for (const auto& [k, v] : s.headers) out += "|" + k + ": " + v;
  return out;
}

class ParseConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ParseConfigTest, Reads) {
  // The base directory need not exist: "tools/../mcp" is expected as "/etc/orv/mcp", joined and
  // normalized, while the absolute "/srv" stays as it is.
  Config cfg = ParseConfig(GetParam().text, "/etc/orv");
  std::vector<std::string> got;
  for (const auto& s : cfg.servers) got.push_back(describe(s));
  EXPECT_EQ(got, GetParam().servers);
  EXPECT_EQ(cfg.errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfigTest,
    ::testing::Values(
        ConfigCase{"Full",
                   R"({"mcpServers": {"files": {"command": "npx", "args": ["-y", "srv"],
                       "env": {"TOKEN": "t", "MODE": "ro"}, "cwd": "/srv"}}})",
                   {"files|npx|-y,srv|TOKEN=t,MODE=ro|/srv"},
                   {}},
        // Servers keep the order of the file; a relative cwd is taken against
        // the file's directory.
        ConfigCase{
            "OrderAndRelativeCwd",
            R"({"mcpServers": {"zeta": {"command": "z"}, "alpha": {"command": "a", "cwd": "tools/../mcp"}}})",
            {"zeta|z|||", "alpha|a|||/etc/orv/mcp"},
            {}},
        ConfigCase{"NoServers", R"({"other": 1})", {}, {}},
        ConfigCase{"EmptyServers", R"({"mcpServers": {}})", {}, {}},
        // A bad entry is named and skipped; the others still load.
        ConfigCase{"BadEntriesSkipped",
                   R"({"mcpServers": {"ok": {"command": "x"}, "noCommand": {"args": []},
                       "badArgs": {"command": "x", "args": "-v"}, "badEnv": {"command": "x", "env": {"A": 1}},
                       "badEnvName": {"command": "x", "env": {"A=B": "c"}},
                       "badCwd": {"command": "x", "cwd": 3}, "notObject": "x",
                       "ftp": {"url": "ftp://127.0.0.1/mcp"},
                       "badHeader": {"url": "http://h/mcp", "headers": {"X-A\r\nB": "v"}},
                       "badHeaderValue": {"url": "http://h/mcp", "headers": {"X-A": "v\r\nX-B: w"}}}})",
                   {"ok|x|||"},
                   {"noCommand: \"command\" (or \"url\") must be a non-empty string",
                    "badArgs: \"args\" must be a list of strings",
                    "badEnv: \"env\" must be an object of strings",
                    "badEnvName: \"env\" has an invalid variable name \"A=B\"",
                    "badCwd: \"cwd\" must be a string", "notObject: not an object",
                    "ftp: \"url\" must begin with http:// or https://",
                    "badHeader: \"headers\" has an invalid header \"X-A\\r\\nB\"",
                    "badHeaderValue: \"headers\" has an invalid header \"X-A\""}},
        ConfigCase{"Http",
                   R"({"mcpServers": {"remote": {"url": "https://mcp.example.com/mcp",
                       "headers": {"Authorization": "Bearer ${TOKEN}"}}}})",
                   {"remote|||||https://mcp.example.com/mcp|Authorization: Bearer ${TOKEN}"},
                   {}},
        // Server names become part of tool names and log lines: safe single names only.
        ConfigCase{
            "UnsafeNames",
            R"({"mcpServers": {"../x": {"command": "x"}, "a b": {"command": "x"}, "": {"command": "x"}}})",
            {},
            {"\"../x\": a server name is 1 to 32 characters from A-Z, a-z, 0-9, _ and -",
             "\"a b\": a server name is 1 to 32 characters from A-Z, a-z, 0-9, _ and -",
             "\"\": a server name is 1 to 32 characters from A-Z, a-z, 0-9, _ and -"}},
        ConfigCase{
            "ServersNotObject", R"({"mcpServers": []})", {}, {"\"mcpServers\" is not an object"}},
        ConfigCase{"TopNotObject", "[1]", {}, {"not a JSON object"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseConfigTest2, NotJsonNamesTheFile) {
  Config cfg = ParseConfig("{mcpServers", "/");
  ASSERT_EQ(cfg.errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(cfg.errors[0].rfind("not valid JSON: ", 0), 0u) << cfg.errors[0];
}

TEST(LoadConfigTest, MissingFileIsNoServers) {
  test::ScratchDir dir;
  // Nothing was written to the scratch directory, so the path does not exist. Having no config is
  // a normal state and must not yield an error.
  Config cfg = LoadConfig(dir.path() / "mcp.json");
  EXPECT_TRUE(cfg.servers.empty());
  EXPECT_TRUE(cfg.errors.empty());
}

TEST(LoadConfigTest, RelativeCwdAgainstTheFilesDirectory) {
  test::ScratchDir dir;
  // The file sits one level below the scratch root, so resolving against the root or the process's
  // working directory would give a different path and fail.
  auto path =
      dir.Write("conf/mcp.json", R"({"mcpServers": {"s": {"command": "c", "cwd": "work"}}})");
  Config cfg = LoadConfig(path);
  ASSERT_EQ(cfg.servers.size(), 1u);
  EXPECT_EQ(cfg.servers[0].cwd, (dir.path() / "conf" / "work").lexically_normal());
}

}  // namespace
}  // namespace orv::mcp
