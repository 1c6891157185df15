#include "room/room.h"

#include "base/fs.h"
#include "base/log.h"
#include "room/utils.h"

namespace orv::room {

Result<std::shared_ptr<Room>> Room::Load(const std::filesystem::path& roomDir,
                                         const std::filesystem::path& agentsDir,
                                         const std::filesystem::path& skillsDir) {
  auto data = ORV_TRY(ReadFile(roomDir / "room.md"));
  auto cfg = ORV_TRY(parseRoomConfig(data));

  std::shared_ptr<Room> r(new Room());
  r->Config_ = std::move(cfg);
  r->Dir_ = roomDir;

  // SYSTEM.md lies beside the agents directory.
  std::filesystem::path parent = agentsDir.lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();
  if (auto rules = ReadFile(parent.parent_path() / "SYSTEM.md")) r->systemRules_ = *rules;

  const Config& c = r->Config_;
  if (!c.Master.empty()) {
    std::filesystem::path knowledgeDir;
    if (!c.Team.empty() && IsDir(agentsDir / c.Team / "knowledge"))
      knowledgeDir = agentsDir / c.Team / "knowledge";

    auto loadAgent = [&](const std::string& name) -> Result<std::shared_ptr<agent::Agent>> {
      auto path = resolveAgentPath(agentsDir, c.Team, name);
      if (path.empty()) return Fail("invalid agent name " + Quote(name), ErrorCode::kInvalid);
      auto a = ORV_TRY(agent::Agent::Load(path));
      a->SetKnowledgeDir(knowledgeDir);
      return a;
    };

    auto master = loadAgent(c.Master);
    if (!master) return Wrapf("load master " + c.Master, std::move(master).error());
    r->master_ = std::move(*master);
    for (const auto& name : c.Members) {
      auto member = loadAgent(name);
      if (!member) return Wrapf("load member " + name, std::move(member).error());
      r->members_[name] = std::move(*member);
    }
  }

  if (auto skills = skill::Discover(skillsDir)) r->skillMeta_ = std::move(*skills);
  return r;
}

void Room::Wire(std::shared_ptr<user::User> u, std::shared_ptr<store::Store> s,
                BroadcastFunc b) {
  User_ = std::move(u);
  Store_ = std::move(s);
  Broadcast_ = std::move(b);
}

Status Room::HandleUserMessage(const Context& ctx, std::string userName, std::string content) {
  if (!master_) return Fail("room has no master agent configured");
  return Fail("message dispatch is not available in this build");
}

void Room::emit(Event e) {
  e.RoomID = Config_.Name;
  if (Broadcast_) Broadcast_(e);
  if (!Store_ || e.NoStore) return;
  storeEvent(e);
}

void Room::storeEvent(const Event& e) {
  store::Message m;
  m.RoomID = Config_.Name;
  m.PartType = "text";
  if (e.Type == event::kAgentMessage) {
    if (e.Streaming || e.Content.empty() || e.Role == "tool_use" ||
        e.Content.starts_with("正在处理:"))
      return;
    m.Agent = e.Agent;
    m.Role = e.Role;
    m.Content = e.Content;
  } else if (e.Type == event::kTaskAssign) {
    m.Agent = e.From;
    m.Role = "task_assign";
    m.Content = e.Task;
    m.Title = e.To;
  } else if (e.Type == event::kArtifact) {
    m.Agent = e.Agent;
    m.Role = "artifact";
    m.Content = e.Title;
    m.Filename = e.Filename;
    m.Title = e.Title;
  } else {
    return;
  }
  m.GroupID = currentGroupID_.load();
  (void)Store_->InsertMessage(m);  // delivery already happened; a failed insert is dropped
}

void Room::emitUsage(std::string_view agentName, const llm::Usage& usage) {
  if (usage.total_tokens <= 0) return;
  Event e;
  e.Type = event::kTokenUsage;
  e.Agent = agentName;
  e.PromptTokens = usage.prompt_tokens;
  e.CompletionTokens = usage.completion_tokens;
  e.TotalTokens = usage.total_tokens;
  emit(std::move(e));
  if (Store_) {
    (void)Store_->InsertTokenUsage(Config_.Name, std::string(agentName), usage.prompt_tokens,
                                   usage.completion_tokens, usage.total_tokens);
  }
}

void Room::setStatus(std::string_view status, std::string_view activeAgent,
                     std::string_view action) {
  {
    std::lock_guard lock(stateMu_);
    Status_ = status;
    ActiveAgent_ = activeAgent;
  }
  Event e;
  e.Type = event::kRoomStatus;
  e.Status = status;
  e.ActiveAgent = activeAgent;
  e.Action = action;
  emit(std::move(e));
}

void Room::Stop() {
  std::lock_guard lock(cancelMu_);
  if (cancelFunc_) {
    cancelFunc_();
    cancelFunc_ = nullptr;
  }
  setStatus(kStatusPending, "", "");
}

void Room::setCancel(std::function<void()> cancel) {
  std::lock_guard lock(cancelMu_);
  cancelFunc_ = std::move(cancel);
}

void Room::clearCancel() {
  std::lock_guard lock(cancelMu_);
  cancelFunc_ = nullptr;
}

std::string Room::mode() const {
  std::lock_guard lock(stateMu_);
  return Mode_;
}

void Room::setMode(std::string mode) {
  std::lock_guard lock(stateMu_);
  Mode_ = std::move(mode);
}

std::pair<std::string, std::string> Room::status() const {
  std::lock_guard lock(stateMu_);
  return {Status_, ActiveAgent_};
}

}  // namespace orv::room
