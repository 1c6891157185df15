// An agent: a directory of editable files (AGENT.md with its configuration
// and role, an optional SOUL.md persona, a memory/ folder) loaded into an
// object that owns its own chat-completions client, builds its system prompt
// from those files on every call and condenses its memory of past months.
//
// Records use the field names of the definition files' documentation
// (Name, Description, Provider, ...), like the other records of the server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "llm/client.h"
#include "llm/types.h"

namespace orv::agent {

// The YAML block of AGENT.md.
struct Config {
  std::string Name;                 // name
  std::string Description;          // description: one line for the team list
  std::string Provider;             // provider: "deepseek" when empty
  std::string Model;                // model: empty means the provider's default
  std::string BaseURL;              // base_url: empty means the provider's default
  std::string APIKeyEnv;            // api_key_env: "DEEPSEEK_API_KEY" when empty
  std::vector<std::string> Skills;  // skills: kept, nothing depends on it
  bool CanChallenge = false;        // can_challenge: joins the challenge round
  std::vector<std::string> Mcp;     // mcp: the MCP servers whose tools it gets
  // Not a field of the file: why (part of) its `mcp` value was ignored. That
  // key never makes the file fail to load: one name alone reads as a list of
  // one, anything else but a list of names is left out with this note.
  std::string McpIgnored;
};

// Reads AGENT.md text (a frontmatter document) into its configuration and
// role document (the trimmed body). Fails with "missing frontmatter",
// "invalid frontmatter" or the YAML reader's error, unwrapped.
Result<std::pair<Config, std::string>> ParseAgentMd(std::string_view data);

// AGENT.md text with its frontmatter's `model` set (the line replaced, or
// added at the end of the frontmatter); every other byte stays. Fails on a
// text ParseAgentMd refuses and on a model that is empty, longer than 200
// bytes or holds a control character (kInvalid).
Result<std::string> WithModel(std::string_view agentMd, std::string_view model);

// The memory file of the month that contains `t` in local time: "2025-03.md".
std::string MonthFileName(std::chrono::system_clock::time_point t);

// The process-wide lock of one agent's memory files, keyed by the agent
// directory's absolute, normalised path, so that agents loaded twice from one
// directory (a reloaded room) share it. Held around a read-change-write of a
// memory file; never while calling the model.
Mutex& MemoryLockFor(const std::filesystem::path& agentDir);

// One condensing run of an agent directory at a time, for the whole process:
// two rooms with the same agent, or a reloaded room and its old object, wait
// for each other. Construction waits until no other run of the directory is
// under way; the run lasts until destruction. No mutex is held meanwhile, so
// the run may call the model.
class CondenseTurn {
 public:
  explicit CondenseTurn(const std::filesystem::path& agentDir);
  ~CondenseTurn();
  CondenseTurn(const CondenseTurn&) = delete;
  CondenseTurn& operator=(const CondenseTurn&) = delete;

 private:
  std::string key_;
};

class Agent {
 public:
  // The model call behind Chat, ChatWithUsage and ChatWithTools.
  using StreamFunc = std::function<Result<llm::StreamResult>(
      const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
      const std::vector<llm::ToolDefinition>& tools, const llm::TokenCallback& on_token)>;
  // The clock that decides the current month.
  using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

  // Reads AGENT.md and SOUL.md in `dir`, applies the provider and key
  // defaults and makes the agent's client. A missing AGENT.md returns the
  // file system's error; a bad one "parse AGENT.md: <cause>".
  static Result<std::shared_ptr<Agent>> Load(const std::filesystem::path& dir);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The persona (SOUL.md), role (AGENT.md body), team knowledge, memory and
  // `extra`, each block only when not empty. Persona and role are read from
  // disk again, falling back to the texts loaded at start.
  std::string BuildSystemPrompt(std::string_view extra) const;
  // The team's knowledge files (*.md in KnowledgeDir, by name), capped at
  // 8000 characters.
  std::string Knowledge() const;

  // The memory block for the prompt: core.md and the current month's file,
  // capped at 4000 characters.
  std::string Memory() const;
  // Replaces memory/<filename> (a plain file name, no path separator).
  Status SaveMemory(std::string_view filename, std::string_view content) const;
  // Condenses every finished month into core.md with the agent's own model
  // and moves the monthly files to memory/archive. Runs of one agent never
  // overlap: a second call waits for the first.
  // `summarise`, when given, makes the model call instead of Chat (the
  // room's call path, which counts the usage).
  using SummaryFunc = std::function<Result<std::string>(const Context& ctx,
                                                        const std::vector<llm::ChatMessage>& msgs)>;
  Status CompressMemory(const Context& ctx, const SummaryFunc& summarise = nullptr);

  // One streamed call; the text of the answer.
  Result<std::string> Chat(const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
                           const llm::TokenCallback& on_token) const;
  // The same, with the token usage of the call.
  Result<std::pair<std::string, llm::Usage>> ChatWithUsage(
      const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
      const llm::TokenCallback& on_token) const;
  // One streamed call offering `tools`; the whole result.
  Result<llm::StreamResult> ChatWithTools(const Context& ctx,
                                          const std::vector<llm::ChatMessage>& msgs,
                                          const std::vector<llm::ToolDefinition>& tools,
                                          const llm::TokenCallback& on_token) const;
  // The same with every callback of the call (reasoning, retries). A stream
  // replaced for testing gets the answer fragments only.
  Result<llm::StreamResult> ChatWithTools(const Context& ctx,
                                          const std::vector<llm::ChatMessage>& msgs,
                                          const std::vector<llm::ToolDefinition>& tools,
                                          const llm::StreamCallbacks& callbacks) const;

  const Config& config() const { return config_; }
  const std::string& name() const { return config_.Name; }
  // The body of AGENT.md and the text of SOUL.md at load time.
  const std::string& agentDoc() const { return agent_doc_; }
  const std::string& soul() const { return soul_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& knowledgeDir() const { return knowledge_dir_; }
  const llm::Client& client() const { return *client_; }

  // Set once by the room loader right after Load, before the agent is shared
  // with other threads; the agent is not changed afterwards.
  void SetKnowledgeDir(std::filesystem::path dir) { knowledge_dir_ = std::move(dir); }

  // Replace the model call and the clock. Like SetKnowledgeDir, only before
  // the agent is shared; tests use them to run without a network.
  void SetStreamForTesting(StreamFunc fn) { stream_ = std::move(fn); }
  void SetClockForTesting(ClockFunc fn) { clock_ = std::move(fn); }

 private:
  Agent() = default;

  Result<llm::StreamResult> stream(const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
                                   const std::vector<llm::ToolDefinition>& tools,
                                   const llm::TokenCallback& on_token) const;
  std::string currentMonthFile() const;
  std::filesystem::path memoryDir() const { return dir_ / "memory"; }

  // Constant once the agent is shared.
  Config config_;
  std::string agent_doc_;
  std::string soul_;
  std::filesystem::path dir_;
  std::filesystem::path knowledge_dir_;
  std::optional<llm::Client> client_;  // always set by Load
  StreamFunc stream_;                  // when set, used instead of client_
  ClockFunc clock_;                    // when set, used instead of the system clock
};

}  // namespace orv::agent
