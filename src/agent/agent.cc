/*
 * Turns an agent directory into a usable object and runs its model calls. Load parses AGENT.md,
 * fills in defaults and builds the client; it has to succeed before anything else can run, since
 * the constructor is private. BuildSystemPrompt then reads the texts again and joins them with
 * knowledge and memory, while provider, model and key settings stay as loaded. The chat methods
 * differ mainly in how much of the result they hand back, and a replaced stream function takes
 * precedence over the client in all of them.
 */
#include "agent/agent.h"

#include <ctime>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/yaml.h"
#include "llm/providers.h"

namespace orv::agent {
namespace {

// Applies to the joined text of the knowledge files, headings included. The cut marker is added
// after truncation, so a shortened result is longer than this by the marker.
constexpr size_t kKnowledgeLimit = 8000;  // characters
constexpr std::string_view kKnowledgeCut = "\n...(知识库已截断)";

// The `mcp` value: a list of names, or one name.
void decodeMcp(const YAML::Node& map, Config& cfg) {
  try {
    YAML::Node v = map["mcp"];
    // A missing or null key is normal and leaves no note.
    if (!v.IsDefined() || v.IsNull()) return;
    if (v.IsScalar()) {
      cfg.Mcp = {v.Scalar()};
      return;
    }
    if (!v.IsSequence()) {
      cfg.McpIgnored = "\"mcp\" is not a list of server names";
      return;
    }
    // Usable names are kept even when another entry is bad: [a, null, {x: 1}, b] gives a and b
    // plus the note, and the null is skipped silently.
    for (const auto& item : v) {
      if (item.IsScalar()) {
        cfg.Mcp.push_back(item.Scalar());
      } else if (!item.IsNull()) {
        cfg.McpIgnored = "\"mcp\" has an entry that is not a server name";
      }
    }
  } catch (const YAML::Exception& e) {
    // Drops names collected before the exception, so a half-read list is never used.
    cfg.Mcp.clear();
    cfg.McpIgnored = std::string("\"mcp\": ") + e.what();
  }
}

Status decodeConfig(std::string_view yaml, Config& cfg) {
  YAML::Node map = ORV_TRY(ParseYamlMapping(yaml));
  ORV_TRY(YamlString(map, "name", cfg.Name));
  ORV_TRY(YamlString(map, "description", cfg.Description));
  ORV_TRY(YamlString(map, "provider", cfg.Provider));
  ORV_TRY(YamlString(map, "model", cfg.Model));
  ORV_TRY(YamlString(map, "base_url", cfg.BaseURL));
  ORV_TRY(YamlString(map, "api_key_env", cfg.APIKeyEnv));
  ORV_TRY(YamlStringList(map, "skills", cfg.Skills));
  ORV_TRY(YamlBool(map, "can_challenge", cfg.CanChallenge));
  // Comes without ORV_TRY because it returns nothing: a bad value is recorded in McpIgnored,
  // whereas an error from the readers above ends the decoding.
  decodeMcp(map, cfg);
  return {};
}

}  // namespace

Result<std::pair<Config, std::string>> ParseAgentMd(std::string_view data) {
  Frontmatter fm = ORV_TRY(SplitFrontmatter(data));
  Config cfg;
  ORV_TRY(decodeConfig(fm.yaml, cfg));
  return std::pair<Config, std::string>(std::move(cfg), std::move(fm.body));
}

std::string MonthFileName(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so March 2025 arrives as 125 and 2 and gives
  // "2025-03.md".
  return Sprintf("%04d-%02d.md", tm.tm_year + 1900, tm.tm_mon + 1);
}

Result<std::shared_ptr<Agent>> Agent::Load(const std::filesystem::path& dir) {
  std::string data = ORV_TRY(ReadDefinitionFile(dir / "AGENT.md"));
  auto parsed = ORV_TRY_CTX(ParseAgentMd(data), "parse AGENT.md");

  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Agent> a(new Agent());
  a->config_ = std::move(parsed.first);
  a->agent_doc_ = std::move(parsed.second);
  // A failed read is not an error: the persona just stays empty.
  if (auto soul = ReadDefinitionFile(dir / "SOUL.md")) a->soul_ = std::move(*soul);

  Config& cfg = a->config_;
  if (!cfg.McpIgnored.empty())
    Logf("[agent %s] %s，已忽略", (cfg.Name.empty() ? dir.filename().string() : cfg.Name).c_str(),
         cfg.McpIgnored.c_str());
  // Both defaults must be set before the client is made, because it is built from these values.
  if (cfg.Provider.empty()) cfg.Provider = llm::kFallbackProvider;
  if (cfg.APIKeyEnv.empty()) cfg.APIKeyEnv = llm::kDefaultKeyEnv;
  a->client_.emplace(llm::Client::New(cfg.Provider, cfg.Model, cfg.BaseURL, cfg.APIKeyEnv));
  a->dir_ = dir;
  return a;
}

std::string Agent::BuildSystemPrompt(std::string_view extra) const {
  // Persona and role come from disk on every call so that hand edits reach
  // the next message; the loaded texts are the fallback.
  std::string persona = soul_;
  // Any successful read replaces the loaded persona, even with an empty text. The role below
  // differs: an empty one falls back.
  if (auto soul = ReadDefinitionFile(dir_ / "SOUL.md")) persona = std::move(*soul);

  std::string role;
  if (auto data = ReadDefinitionFile(dir_ / "AGENT.md")) {
    // Only the body is used; the configuration parsed with it is discarded. A file that no longer
    // parses, say halfway through a hand edit, leaves role empty and so brings back the loaded
    // text.
    if (auto parsed = ParseAgentMd(*data)) role = std::move(parsed->second);
  }
  if (role.empty()) role = agent_doc_;

  std::string prompt = std::move(persona);
  if (!role.empty()) prompt.append("\n\n").append(role);
  if (std::string k = Knowledge(); !k.empty()) {
    prompt.append("\n\n<knowledge>\n").append(k).append("</knowledge>");
  }
  if (std::string m = Memory(); !m.empty()) {
    prompt.append("\n\n<memory>\n").append(m).append("</memory>");
  }
  if (!extra.empty()) prompt.append("\n\n").append(extra);
  return prompt;
}

std::string Agent::Knowledge() const {
  if (knowledge_dir_.empty()) return "";
  auto entries = ListDir(knowledge_dir_);
  if (!entries) return "";
  std::string out;
  for (const DirEntry& e : *entries) {
    if (!e.name.ends_with(".md")) continue;
    auto text = ReadFile(knowledge_dir_ / e.name);
    // An unreadable or empty file is left out together with its heading, and the others still
    // count.
    if (!text || text->empty()) continue;
    out.append("### ").append(e.name).append("\n").append(*text).append("\n\n");
  }
  // Files are joined in listing order, so whatever comes last is what the cut removes.
  if (CountChars(out) > kKnowledgeLimit) {
    std::string cut(TruncateChars(out, kKnowledgeLimit));
    cut.append(kKnowledgeCut);
    return cut;
  }
  return out;
}

Result<llm::StreamResult> Agent::stream(const Context& ctx,
                                        const std::vector<llm::ChatMessage>& msgs,
                                        const std::vector<llm::ToolDefinition>& tools,
                                        const llm::TokenCallback& on_token) const {
  if (stream_) return stream_(ctx, msgs, tools, on_token);
  return client_->StreamWithTools(ctx, msgs, tools, on_token);
}

Result<std::string> Agent::Chat(const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
                                const llm::TokenCallback& on_token) const {
  llm::StreamResult r = ORV_TRY(stream(ctx, msgs, {}, on_token));
  // The move is explicit because a member of a local is not moved implicitly on return.
  return std::move(r.content);
}

Result<std::pair<std::string, llm::Usage>> Agent::ChatWithUsage(
    const Context& ctx, const std::vector<llm::ChatMessage>& msgs,
    const llm::TokenCallback& on_token) const {
  llm::StreamResult r = ORV_TRY(stream(ctx, msgs, {}, on_token));
  return std::pair<std::string, llm::Usage>(std::move(r.content), r.usage);
}

Result<llm::StreamResult> Agent::ChatWithTools(const Context& ctx,
                                               const std::vector<llm::ChatMessage>& msgs,
                                               const std::vector<llm::ToolDefinition>& tools,
                                               const llm::TokenCallback& on_token) const {
  return stream(ctx, msgs, tools, on_token);
}

Result<llm::StreamResult> Agent::ChatWithTools(const Context& ctx,
                                               const std::vector<llm::ChatMessage>& msgs,
                                               const std::vector<llm::ToolDefinition>& tools,
                                               const llm::StreamCallbacks& callbacks) const {
  // The replacement accepts a single token callback, so this overload cannot go through stream()
  // without losing the other callbacks for the real client.
  if (stream_) return stream_(ctx, msgs, tools, callbacks.on_token);
  return client_->StreamWithTools(ctx, msgs, tools, callbacks);
}

std::string Agent::currentMonthFile() const {
  return MonthFileName(clock_ ? clock_() : std::chrono::system_clock::now());
}

}  // namespace orv::agent
