#include "room/room.h"

#include <thread>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "room/template.h"
#include "room/utils.h"

namespace orv::room {

Result<std::shared_ptr<Room>> Room::Load(const std::filesystem::path& roomDir,
                                         const std::filesystem::path& agentsDir,
                                         const std::filesystem::path& skillsDir) {
  auto data = ORV_TRY(ReadFile(roomDir / "room.md"));
  auto cfg = ORV_TRY(parseRoomConfig(data));
  // The team names a directory inside the agents directory (its agents, its
  // knowledge, TEAM.md); a name that would leave it fails the load.
  if (!cfg.Team.empty() && !IsSafeName(cfg.Team))
    return Fail("invalid team name " + Quote(cfg.Team), ErrorCode::kInvalid);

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

  if (!c.Team.empty()) {
    if (auto team = ReadFile(agentsDir / c.Team / "TEAM.md")) {
      std::string_view body = *team;
      if (body.size() > 2 && body.starts_with("---")) {
        auto parts = SplitAtMarkers(body);
        if (parts.size() == 3) body = parts[2];
      }
      if (auto tmpl = parseProjectTemplate(body)) {
        r->projectTemplate_ = std::make_shared<ProjectTemplate>(std::move(*tmpl));
        Logf("[room %s] 已加载项目模板，包含 %d 个文件定义", c.Name.c_str(),
             static_cast<int>(r->projectTemplate_->Files.size()));
      }
    }
  }

  if (auto skills = skill::Discover(skillsDir)) r->skillMeta_ = std::move(*skills);
  return r;
}

void Room::Wire(std::shared_ptr<user::User> u, std::shared_ptr<store::Store> s, BroadcastFunc b) {
  User_ = std::move(u);
  Store_ = std::move(s);
  Broadcast_ = std::move(b);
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

void Room::emitArtifact(std::string_view agentName, std::string_view filename,
                        std::string_view title) {
  Event e;
  e.Type = event::kArtifact;
  e.Agent = agentName;
  e.Filename = filename;
  e.Title = title;
  emit(std::move(e));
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

void Room::emitError(std::string_view text) {
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = "system";
  e.Role = "error";
  e.Content = text;
  emit(std::move(e));
}

void Room::emitModelFailure(std::string_view agentName, const Error& err) {
  if (err.Is(ErrorCode::kCancelled)) return;  // the user stopped the request
  emitError(std::string(agentName) + " 调用模型失败: " + err.message());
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

std::vector<llm::ChatMessage> Room::memberConvo(const std::string& name) const {
  std::lock_guard lock(stateMu_);
  auto it = memberConvos_.find(name);
  return it == memberConvos_.end() ? std::vector<llm::ChatMessage>{} : it->second;
}

void Room::setMemberConvo(const std::string& name, std::vector<llm::ChatMessage> msgs) {
  std::lock_guard lock(stateMu_);
  memberConvos_[name] = std::move(msgs);
}

void Room::appendMemberConvo(const std::string& name, llm::ChatMessage msg) {
  std::lock_guard lock(stateMu_);
  memberConvos_[name].push_back(std::move(msg));
}

std::optional<std::string> Room::memberArtifact(const std::string& name) const {
  std::lock_guard lock(stateMu_);
  auto it = memberArtifacts_.find(name);
  if (it == memberArtifacts_.end()) return std::nullopt;
  return it->second;
}

void Room::setMemberArtifact(const std::string& name, std::string file) {
  std::lock_guard lock(stateMu_);
  memberArtifacts_[name] = std::move(file);
}

std::string Room::lastActiveMember() const {
  std::lock_guard lock(stateMu_);
  return lastActiveMember_;
}

void Room::setLastActiveMember(std::string name) {
  std::lock_guard lock(stateMu_);
  lastActiveMember_ = std::move(name);
}

std::vector<llm::ChatMessage> Room::masterHistory() const {
  std::lock_guard lock(historyMu_);
  return masterHistory_;
}

void Room::appendMasterHistory(std::vector<llm::ChatMessage> msgs) {
  std::lock_guard lock(historyMu_);
  for (auto& m : msgs) masterHistory_.push_back(std::move(m));
}

void Room::storeMessage(std::string_view agentName, std::string_view role, std::string_view content,
                        std::string_view filename, std::string_view partType) {
  if (!Store_) return;
  store::Message m;
  m.RoomID = Config_.Name;
  m.Agent = agentName;
  m.Role = role;
  m.Content = content;
  m.Filename = filename;
  m.PartType = partType;
  m.GroupID = currentGroupID_.load();
  (void)Store_->InsertMessage(m);
}

void Room::runInBackground(std::function<void()> fn) {
  {
    std::lock_guard lock(backgroundMu_);
    ++backgroundRunning_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard lock(self->backgroundMu_);
    if (--self->backgroundRunning_ == 0) self->backgroundDone_.notify_all();
  }).detach();
}

void Room::waitBackgroundForTesting() {
  std::unique_lock lock(backgroundMu_);
  backgroundDone_.wait(lock, [this] { return backgroundRunning_ == 0; });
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
