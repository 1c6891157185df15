// A small stand-in for a room, as the parts of a request see it: agents
// with scripted models, a workspace in a scratch directory, and every
// event, stored row and history entry recorded in memory. No room
// directory, no Room::Open.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/text.h"
#include "room/model_calls.h"
#include "room/parts.h"
#include "room/template.h"
#include "support/test_support.h"

namespace orv::room::test {

using Msgs = std::vector<llm::ChatMessage>;
// A scripted model: the reply text for the conversation so far.
using Script = std::function<Result<std::string>(const Msgs&)>;

// Implements RoomParts in memory for tests of single request steps. Events, rows, history and
// model conversations are collected under one mutex, because members may run on several threads;
// the getters for them return copies. The workspace is real and writes to the scratch directory.
class FakeRoom : public RoomParts {
 public:
  // Master "boss" and the given members; the template lines (as in a
  // project-template block) make a project template when not empty.
  explicit FakeRoom(std::vector<std::string> memberNames, std::string_view templateLines = {}) {
    config_.Name = "fake";
    config_.Master = "boss";
    master_ = LoadAgent("boss");
    for (const auto& m : memberNames) members_[m] = LoadAgent(m);
    if (!templateLines.empty()) {
      // The given lines are placed directly before the closing fence, so they must end with a
      // newline.
      auto t = parseProjectTemplate("```project-template\nworkspace/\n" +
                                    std::string(templateLines) + "```\n");
      if (t) template_ = std::make_shared<ProjectTemplate>(std::move(*t));
    }
    // The workspace reports its events through emit. The callback holds this, so the room must
    // stay where it was built.
    workspace_ = std::make_unique<Workspace>(d_.path() / "workspace", config_.Name, nullptr,
                                             [this](Event e) { emit(std::move(e)); });
    // Built after the template, which it receives here; with no template lines that pointer is
    // null.
    project_ = std::make_unique<Project>(template_, d_.path() / "workspace", config_.Name, "boss");
  }

  // Gives an agent a scripted model that records its conversations.
  void SetScript(const std::string& name, Script script) {
    // Only "boss" and the names given to the constructor exist; at() throws for any other.
    agent::Agent& a = name == "boss" ? *master_ : *members_.at(name);
    a.SetStreamForTesting(
        [this, name, script](const Context& ctx, const Msgs& msgs,
                             const std::vector<llm::ToolDefinition>&,
                             const llm::TokenCallback& onToken) -> Result<llm::StreamResult> {
          // Checked before recording, so a call that was already cancelled does not count in
          // Asked.
          if (ctx.Cancelled()) return std::unexpected(Context::CancelledError());
          {
            // The lock covers only the recording. The script runs without it, so it may call
            // Events or Asked itself, and parallel members do not hold each other up.
            std::lock_guard lock(mu_);
            asked_[name].push_back(msgs);
          }
          auto text = script(msgs);
          if (!text) return std::unexpected(text.error());
          // The whole reply is streamed as one token; an empty reply streams nothing.
          if (onToken && !text->empty()) onToken(*text);
          llm::StreamResult r;
          r.content = *text;
          r.usage = {10, 10, 20};
          return r;
        });
  }
  // Answers by the last message: the first rule whose key it contains.
  void SetRules(const std::string& name, std::vector<std::pair<std::string, std::string>> rules) {
    // The order of the rules matters: a general key placed before a more specific one hides it. A
    // request that no rule matches fails with its text in the error, so the test output shows what
    // was asked.
    SetScript(name, [rules](const Msgs& msgs) -> Result<std::string> {
      for (const auto& [key, reply] : rules)
        if (msgs.back().content.find(key) != std::string::npos) return reply;
      return Fail("unexpected request: " + msgs.back().content);
    });
  }

  // What happened, one line per event / row: type|agent|role|filename|content.
  std::vector<std::string> Events(std::initializer_list<std::string_view> types = {}) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // No types given means every type. Streaming events are left out in both cases.
      bool wanted = types.size() == 0;
      for (auto t : types) wanted = wanted || e.Type == t;
      if (!wanted || e.Streaming) continue;
      std::string line = e.Type + "|" + e.Agent;
      // Empty fields are skipped, so a value has no fixed position: an agent_message of boss with
      // only the content "hi" gives "agent_message|boss|hi".
      for (const std::string* f : {&e.Role, &e.To, &e.Status, &e.Filename, &e.Title, &e.Content})
        if (!f->empty()) line += "|" + *f;
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> Rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }
  // Counts the calls that reached the agent's script; an agent that was never asked gives 0.
  size_t Asked(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second.size();
  }
  // One entry per call, each holding the full message list as it stood at that call.
  std::vector<Msgs> Conversations(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = asked_.find(name);
    return it == asked_.end() ? std::vector<Msgs>{} : it->second;
  }
  // Reads the file from disk, so it shows what was really saved. A file that cannot be read gives
  // "<missing>".
  std::string Read(const std::string& name) const {
    auto text = ReadFile(d_.path() / "workspace" / name);
    return text ? *text : "<missing>";
  }
  // Call this before the request starts, since settings_ is not guarded by mu_.
  void SetApprove(bool on) { settings_.approveAssignments = on; }

  // --- RoomParts ---
  const Config& config() const override { return config_; }
  const std::shared_ptr<agent::Agent>& master() const override { return master_; }
  const std::map<std::string, std::shared_ptr<agent::Agent>>& members() const override {
    return members_;
  }
  const std::vector<skill::Meta>& skillMeta() const override { return skills_; }
  const std::string& systemRules() const override { return rules_; }
  std::string buildTeamXML() const override { return "<team/>"; }
  RoomSettings settings() const override { return settings_; }
  void emit(Event e) override {
    std::lock_guard lock(mu_);
    // A final agent message with content also becomes a row, in the same form that storeMessage
    // uses. Streaming pieces and NoStore events are recorded as events only.
    if (!e.NoStore && !e.Streaming && e.Type == event::kAgentMessage && !e.Content.empty())
      rows_.push_back(e.Agent + "|" + e.Role + "|" + e.Content);
    events_.push_back(std::move(e));
  }
  void emitUsage(std::string_view, const llm::Usage&, const ModelCalls*) override {}
  void storeMessage(std::string_view agent, std::string_view role, std::string_view content,
                    std::string_view filename, std::string_view partType) override {
    std::lock_guard lock(mu_);
    // The filename and the part type are added only when they say something: a plain text row
    // stays "agent|role|content", while a document row ends in "|file|document".
    rows_.push_back(std::string(agent) + "|" + std::string(role) + "|" + std::string(content) +
                    (filename.empty() ? "" : "|" + std::string(filename)) +
                    (partType == "text" ? "" : "|" + std::string(partType)));
  }
  void AppendHistory(std::string_view role, std::string_view agent,
                     std::string_view content) override {
    std::lock_guard lock(mu_);
    history_.push_back(std::string(role) + "|" + std::string(agent) + "|" + std::string(content));
  }
  Workspace& workspace() const override { return *workspace_; }
  bool saveDocument(std::string_view author, const std::string& name, const std::string& content,
                    const std::optional<std::string>& title) override {
    // No lock is taken here: writing can lead back into emit, which locks mu_, and that mutex is
    // not recursive. A failed write returns before anything is announced.
    if (!workspace_->Write(name, content, author)) return false;
    if (title) emitArtifact(author, name, *title);
    return true;
  }
  const std::shared_ptr<ProjectTemplate>& projectTemplate() const override { return template_; }
  const Project& project() const override { return *project_; }
  Conversation& conversation() const override { return convo_; }
  void updateTasks(const std::vector<llm::ChatMessage>&) override {}
  void rememberTask(std::shared_ptr<agent::Agent>, std::string task, std::string) override {
    std::lock_guard lock(mu_);
    remembered_.push_back(std::move(task));
  }
  // Runs nothing. The answer depends only on the tool's name, for example "result of skill_x".
  std::string executeToolCall(const Context&, const llm::ToolCall& call, ToolRun*) override {
    return "result of " + call.function.name;
  }
  // The pointer is never set, so code under test sees a room without MCP servers.
  const std::shared_ptr<mcp::Registry>& mcpServers() const override { return mcp_; }
  int toolTimeoutSeconds() const override { return 5; }
  // A fixed time keeps everything derived from the clock the same in each run.
  std::time_t now() const override { return 1700000000; }

 private:
  std::shared_ptr<agent::Agent> LoadAgent(const std::string& name) {
    // Loading reads from disk, so the agent file has to be written first.
    d_.Write("agents/" + name + "/AGENT.md",
             "---\nname: " + name + "\ndescription: " + name + "的职责\n---\n你是" + name);
    return *agent::Agent::Load(d_.path() / "agents" / name);
  }

  // Declared first, so the directory exists before anything that uses it and is destroyed last.
  orv::test::ScratchDir d_;
  Config config_;
  RoomSettings settings_;
  std::shared_ptr<agent::Agent> master_;
  std::map<std::string, std::shared_ptr<agent::Agent>> members_;
  std::vector<skill::Meta> skills_;
  std::string rules_;
  std::shared_ptr<ProjectTemplate> template_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<Project> project_;
  // Mutable because the const accessor hands out a reference through which callers change it.
  mutable Conversation convo_;
  std::shared_ptr<mcp::Registry> mcp_;

  mutable std::mutex mu_;  // guards what follows
  std::vector<Event> events_;
  std::vector<std::string> rows_;
  std::vector<std::string> history_;
  std::vector<std::string> remembered_;
  std::map<std::string, std::vector<Msgs>> asked_;
};

}  // namespace orv::room::test
