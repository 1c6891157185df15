#include "room/room.h"

#include <thread>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "room/prompts.h"
#include "room/template.h"
#include "room/utils.h"

namespace orv::room {

Result<std::shared_ptr<Room>> Room::Load(const std::filesystem::path& roomDir,
                                         const std::filesystem::path& agentsDir,
                                         const std::filesystem::path& skillsDir) {
  auto data = ORV_TRY(ReadDefinitionFile(roomDir / "room.md"));
  auto cfg = ORV_TRY(parseRoomConfig(data));
  // The team names a directory inside the agents directory (its agents, its
  // knowledge, TEAM.md); a name that would leave it fails the load.
  if (!cfg.Team.empty() && !IsSafeName(cfg.Team))
    return Fail("invalid team name " + Quote(cfg.Team), ErrorCode::kInvalid);

  std::shared_ptr<Room> r(new Room());
  r->Config_ = std::move(cfg);
  r->Dir_ = roomDir;
  r->workspace_ = r->newWorkspace();
  {
    MutexLock lock(r->stateMu_);
    r->settings_ = {r->Config_.TokenBudget, r->Config_.ApproveAssignments};
  }
  Room* self = r.get();
  r->calls_ = std::make_unique<ModelCalls>(
      r->Config_.Name,
      [self](std::string_view agent, const llm::Usage& usage) { self->emitUsage(agent, usage); },
      [self](std::string_view agent, std::string_view, const Error& error) {
        if (error.Is(ErrorCode::kLimit)) {
          (void)self->stopForLimit();
        } else {
          self->emitModelFailure(agent, error);
        }
      },
      [self](Event e) { self->emit(std::move(e)); });

  // SYSTEM.md lies beside the agents directory.
  std::filesystem::path parent = agentsDir.lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();
  if (auto rules = ReadDefinitionFile(parent.parent_path() / "SYSTEM.md")) r->systemRules_ = *rules;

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
    if (auto team = ReadDefinitionFile(agentsDir / c.Team / "TEAM.md")) {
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

  r->project_ = std::make_unique<Project>(r->projectTemplate_, r->Dir_ / "workspace", c.Name,
                                          r->master_ ? r->master_->name() : std::string());
  if (auto skills = skill::Discover(skillsDir)) r->skillMeta_ = std::move(*skills);
  return r;
}

void Room::Wire(std::shared_ptr<user::User> u, std::shared_ptr<store::Store> s, BroadcastFunc b) {
  User_ = std::move(u);
  Store_ = std::move(s);
  Broadcast_ = std::move(b);
  workspace_ = newWorkspace();
}

std::unique_ptr<Workspace> Room::newWorkspace() {
  // A room that is being deleted writes nothing more; Close waits for a
  // write in flight.
  return std::make_unique<Workspace>(
      Dir_ / "workspace", Config_.Name, Store_, [this](Event e) { emit(std::move(e)); },
      [this](const std::function<Status()>& write) -> Status {
        WriteScope open{*this};
        if (!open) return Fail("room was deleted");
        return write();
      });
}

bool Room::saveWorkspace(std::string_view author, const std::string& name,
                         const std::string& content) {
  if (closed()) return false;
  auto st = workspace_->Write(name, content, author);
  if (st) return true;
  // A refused name (absolute, climbing out) does nothing at all; a room
  // closed meanwhile says nothing more.
  if (st.error().Is(ErrorCode::kInvalid) || closed()) return false;
  const std::string& why = st.error().message();
  Logf("[room %s] 保存文档 %s 失败: %s", Config_.Name.c_str(), name.c_str(), why.c_str());
  emitError("保存文档 " + name + " 失败: " + why);
  return false;
}

void Room::emit(Event e) {
  if (closed()) return;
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
  } else if (e.Type == event::kReasoning) {
    // The whole reasoning of a call, kept apart from the messages; the
    // title holds the seconds it took.
    if (e.Streaming || e.Content.empty()) return;
    m.Agent = e.Agent;
    m.Role = "reasoning";
    m.Content = e.Content;
    m.Title = std::to_string(std::max<int64_t>(1, (e.DurationMs + 500) / 1000));
    m.PartType = "reasoning";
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
  if (WriteScope open{*this}) (void)Store_->InsertMessage(m);  // delivery already happened; a failed insert is dropped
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
  if (usage.total_tokens <= 0 || closed()) return;
  Event e;
  e.Type = event::kTokenUsage;
  e.Agent = agentName;
  e.PromptTokens = usage.prompt_tokens;
  e.CompletionTokens = usage.completion_tokens;
  e.TotalTokens = usage.total_tokens;
  // With a limit, the spend of the running request travels along.
  if (int64_t limit = calls_ ? calls_->limit() : 0; limit > 0) {
    e.RequestTokens = calls_->spent();
    e.TokenBudget = limit;
  }
  emit(std::move(e));
  if (WriteScope open{*this}; open && Store_) {
    (void)Store_->InsertTokenUsage(Config_.Name, std::string(agentName), usage.prompt_tokens,
                                   usage.completion_tokens, usage.total_tokens,
                                   usage.reasoning_tokens, usage.cached_tokens);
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
    MutexLock lock(stateMu_);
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
  MutexLock lock(cancelMu_);
  if (cancelFunc_) {
    cancelFunc_();
    cancelFunc_ = nullptr;
  }
  setStatus(kStatusPending, "", "");
}

std::string Room::buildTeamXML() const { return room::buildTeamXML(members_); }

Room::Settings Room::settings() const {
  MutexLock lock(stateMu_);
  return settings_;
}

void Room::setSettings(Settings s) {
  MutexLock lock(stateMu_);
  settings_ = s;
}

Status Room::AnswerApproval(ApprovalAnswer answer) { return approval_.Answer(std::move(answer)); }

bool Room::stopForLimit() {
  if (!calls_->limitReached()) return false;
  if (limitNoticed_.exchange(true)) return true;
  const long long spent = calls_->spent(), limit = calls_->limit();
  Logf("[room %s] token limit reached: %lld of %lld", Config_.Name.c_str(), spent, limit);
  Event e;
  e.Type = event::kAgentMessage;
  e.Agent = "system";
  e.Role = "master";
  e.Content = Sprintf("本次请求已达到 token 上限：已用 %lld tokens，上限 %lld tokens。请求已停止。",
                      spent, limit);
  e.RequestTokens = spent;
  e.TokenBudget = limit;
  emit(std::move(e));
  return true;
}

ApprovalDecision Room::awaitApproval(const Context& ctx, const Assignments& proposed) {
  const std::string masterName = master_ ? master_->name() : std::string();
  // The gate is open before the clients hear of it, so no answer is lost.
  ApprovalDecision d = approval_.Wait(ctx, proposed, [&] {
    Event e;
    e.Type = event::kApprovalRequest;
    e.Agent = masterName;
    for (const auto& [member, task] : proposed) e.Proposed.push_back({member, task});
    emit(std::move(e));
    setStatus(kStatusWaiting, masterName, "等待用户审批任务分配");
  });
  const char* how = d.kind == ApprovalDecision::kApproved   ? "approved"
                    : d.kind == ApprovalDecision::kRejected ? "rejected"
                                                            : "cancelled";
  Logf("[room %s] assignments %s (%d of %d approved)", Config_.Name.c_str(), how,
       static_cast<int>(d.approved.size()), static_cast<int>(proposed.size()));
  return d;
}

void Room::Close() {
  {
    MutexLock lock(cancelMu_);
    if (cancelFunc_) {
      cancelFunc_();
      cancelFunc_ = nullptr;
    }
  }
  WriterLock lock(closeMu_);
  closed_.store(true);
}

void Room::setCancel(std::function<void()> cancel) {
  MutexLock lock(cancelMu_);
  cancelFunc_ = std::move(cancel);
}

void Room::clearCancel() {
  MutexLock lock(cancelMu_);
  cancelFunc_ = nullptr;
}

void Room::storeMessage(std::string_view agentName, std::string_view role, std::string_view content,
                        std::string_view filename, std::string_view partType) {
  if (!Store_ || closed()) return;
  store::Message m;
  m.RoomID = Config_.Name;
  m.Agent = agentName;
  m.Role = role;
  m.Content = content;
  m.Filename = filename;
  m.PartType = partType;
  m.GroupID = currentGroupID_.load();
  if (WriteScope open{*this}) (void)Store_->InsertMessage(m);
}

void Room::runInBackground(std::function<void()> fn) {
  {
    MutexLock lock(backgroundMu_);
    ++backgroundRunning_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    MutexLock lock(self->backgroundMu_);
    if (--self->backgroundRunning_ == 0) self->backgroundDone_.NotifyAll();
  }).detach();
}

void Room::waitBackgroundForTesting() {
  MutexLock lock(backgroundMu_);
  backgroundDone_.Wait(lock, [this]() REQUIRES(backgroundMu_) { return backgroundRunning_ == 0; });
}

std::pair<std::string, std::string> Room::status() const {
  MutexLock lock(stateMu_);
  return {Status_, ActiveAgent_};
}

}  // namespace orv::room
