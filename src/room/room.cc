#include "room/room.h"

#include <optional>
#include <tuple>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "room/prompts.h"
#include "room/template.h"
#include "room/utils.h"
#include "trace/span.h"

namespace orv::room {

Result<std::shared_ptr<Room>> Room::Open(const std::filesystem::path& dir, Deps deps) {
  auto data = ORV_TRY(ReadDefinitionFile(dir / "room.md"));
  auto [cfg, settings] = ORV_TRY(parseRoomFile(data));
  // The team names a directory inside the agents directory (its agents, its
  // knowledge, TEAM.md); a name that would leave it fails the load.
  if (!cfg.Team.empty() && !IsSafeName(cfg.Team))
    return Fail("invalid team name " + Quote(cfg.Team), ErrorCode::kInvalid);
  // The directory's name is the room's id: its events, rows and page go by
  // it, so a room.md that says otherwise does not rename the room.
  const std::string dirName = dir.filename().string();
  if (!dirName.empty() && cfg.Name != dirName) {
    Logf("[room %s] room.md names the room %s; it is loaded under its directory's name",
         dirName.c_str(), Quote(cfg.Name).c_str());
    cfg.Name = dirName;
  }
  const std::filesystem::path& agentsDir = deps.agentsDir;

  std::shared_ptr<Room> r(new Room());
  std::tie(r->backgroundCtx_, r->cancelBackground_) = Context::WithCancel();
  r->config_ = std::move(cfg);
  r->dir_ = dir;
  r->mcp_ = std::move(deps.mcp);
  r->user_ = std::move(deps.user);
  r->store_ = std::move(deps.store);
  r->broadcast_ = std::move(deps.broadcast);
  r->workspace_ = r->newWorkspace();
  {
    MutexLock lock(r->stateMu_);
    r->settings_ = settings;
  }
  Room* self = r.get();
  r->calls_ = std::make_unique<ModelCalls>(
      r->config_.Name,
      [self](std::string_view agent, const llm::Usage& usage) {
        self->emitUsage(agent, usage, nullptr);
      },
      [self](std::string_view agent, std::string_view, const Error& error) {
        self->emitModelFailure(agent, error);
      },
      [self](Event e) { self->emit(std::move(e)); });

  // SYSTEM.md lies beside the agents directory.
  std::filesystem::path parent = agentsDir.lexically_normal();
  if (!parent.has_filename()) parent = parent.parent_path();
  if (auto rules = ReadDefinitionFile(parent.parent_path() / "SYSTEM.md")) r->systemRules_ = *rules;

  const Config& c = r->config_;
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
    auto loadAgents = [&]() -> Status {
      auto master = loadAgent(c.Master);
      if (!master) return Wrapf("load master " + c.Master, std::move(master).error());
      r->master_ = std::move(*master);
      for (const auto& name : c.Members) {
        auto member = loadAgent(name);
        if (!member) return Wrapf("load member " + name, std::move(member).error());
        r->members_[name] = std::move(*member);
      }
      return {};
    };
    if (auto st = loadAgents(); !st) {
      // A room whose team was deleted keeps its place without agents and
      // says why; any other agent that does not load fails the room.
      if (c.Team.empty() || IsDir(agentsDir / c.Team))
        return std::unexpected(std::move(st).error());
      r->master_.reset();
      r->members_.clear();
      r->loadProblem_ = "团队 " + c.Team + " 未安装，房间的成员没有加载: " + st.error().message();
      Logf("[room %s] %s", c.Name.c_str(), r->loadProblem_.c_str());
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

  r->project_ = std::make_unique<Project>(r->projectTemplate_, r->dir_ / "workspace", c.Name,
                                          r->master_ ? r->master_->name() : std::string());
  if (auto skills = skill::Discover(deps.skillsDir)) r->skillMeta_ = std::move(*skills);
  std::error_code ec;
  r->skillsDir_ = std::filesystem::absolute(deps.skillsDir, ec);
  return r;
}

std::unique_ptr<Workspace> Room::newWorkspace() {
  // A room that is being deleted writes nothing more; Close waits for a
  // write in flight.
  return std::make_unique<Workspace>(
      dir_ / "workspace", config_.Name, store_, [this](Event e) { emit(std::move(e)); },
      [this](const std::function<Status()>& write) -> Status {
        WriteScope open{*this};
        if (!open) return Fail("room was deleted");
        return write();
      });
}

bool Room::saveDocument(std::string_view author, const std::string& name,
                        const std::string& content,
                        const std::optional<std::string>& artifactTitle) {
  if (closed()) return false;
  auto st = workspace_->Write(name, content, author);
  if (st) {
    if (artifactTitle) emitArtifact(author, name, *artifactTitle);
    return true;
  }
  // A name that would leave the workspace (absolute, climbing out) does
  // nothing at all; a room closed meanwhile says nothing more. A name with
  // a backslash is a failed save like any other: its author hears of it.
  const bool leaves = st.error().Is(ErrorCode::kInvalid) && name.find('\\') == std::string::npos;
  if (leaves || closed()) return false;
  const std::string& why = st.error().message();
  Logf("[room %s] 保存文档 %s 失败: %s", config_.Name.c_str(), name.c_str(), why.c_str());
  emitError("保存文档 " + name + " 失败: " + why);
  return false;
}

void Room::emit(Event e) {
  if (closed()) return;
  e.RoomID = config_.Name;
  if (e.Type == event::kRoomStatus) {
    MutexLock lock(stateMu_);
    status_ = e.Status;
    activeAgent_ = e.ActiveAgent;
  }
  if (broadcast_) broadcast_(e);
  if (!store_ || e.NoStore) return;
  storeEvent(e);
}

void Room::storeEvent(const Event& e) {
  store::Message m;
  m.RoomID = config_.Name;
  m.PartType = "text";
  if (e.Type == event::kAgentMessage && e.Role == "tool_use") {
    // The tools a member calls in one round ("skill_a, skill_b"), kept
    // apart; its "thinking" and the run's end are not stored.
    if (!e.Streaming || e.Content.empty() || e.Content == "thinking") return;
    m.Agent = e.Agent;
    m.Role = "tool_use";
    m.Content = e.Content;
    m.PartType = "tool";
  } else if (e.Type == event::kAgentMessage) {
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
  } else if (e.Type == event::kToolCall) {
    // One tool call as its event's fields (without the room), kept with
    // the round's tool names.
    OrderedJson j = EventToJson(e);
    j.erase("room_id");
    m.Agent = e.Agent;
    m.Role = "tool_call";
    m.Content = DumpJson(j);
    m.Title = e.Tool;
    m.PartType = "tool";
  } else if (e.Type == event::kApprovalDecision) {
    // The decision as its event's fields (without the room), kept apart.
    OrderedJson j = EventToJson(e);
    j.erase("room_id");
    m.Agent = e.Agent;
    m.Role = "approval";
    m.Content = DumpJson(j);
    m.Title = e.Action;
    m.PartType = "approval";
  } else if (e.Type == event::kArtifact) {
    m.Agent = e.Agent;
    m.Role = "artifact";
    m.Content = e.Title;
    m.Filename = e.Filename;
    m.Title = e.Title;
  } else {
    return;
  }
  // Outside a request (no user message to point at) the row has no group.
  if (int64_t group = e.GroupID != 0 ? e.GroupID : runningGroup(); group != 0) m.GroupID = group;
  if (WriteScope open{*this}) {
    // Delivery already happened; a failed insert is logged. A timeline's
    // span links only to a row the listing shows.
    noteStored(m, store_->InsertMessage(m));
  }
}

void Room::noteStored(const store::Message& m, const Result<int64_t>& id) {
  if (!id) {
    Logf("[room %s] %s 的消息未保存 (%s, %zu 字节): %s", config_.Name.c_str(), m.Agent.c_str(),
         m.Role.c_str(), m.Content.size(), id.error().message().c_str());
    return;
  }
  if (store::ListedByDefault(m.PartType)) trace::NoteMessage(*id, m.Agent);
}

void Room::emitUsage(std::string_view agentName, const llm::Usage& usage,
                     const ModelCalls* request) {
  if (usage.total_tokens <= 0 || closed()) return;
  Event e;
  e.Type = event::kTokenUsage;
  e.Agent = agentName;
  e.PromptTokens = usage.prompt_tokens;
  e.CompletionTokens = usage.completion_tokens;
  e.TotalTokens = usage.total_tokens;
  // With a limit, the spend of the running request travels along.
  if (int64_t limit = request ? request->limit() : 0; limit > 0) {
    e.RequestTokens = request->spent();
    e.TokenBudget = limit;
  }
  emit(std::move(e));
  if (WriteScope open{*this}; open && store_) {
    if (auto kept = store_->InsertTokenUsage(
            config_.Name, std::string(agentName), usage.prompt_tokens, usage.completion_tokens,
            usage.total_tokens, usage.reasoning_tokens, usage.cached_tokens);
        !kept)
      Logf("[room %s] token usage of %.*s not stored: %s", config_.Name.c_str(),
           static_cast<int>(agentName.size()), agentName.data(), kept.error().message().c_str());
  }
}

// The qualifier is needed: inside the class the plain name finds this member, which takes no
// arguments.
std::string Room::buildTeamXML() const { return room::buildTeamXML(members_); }

Room::Settings Room::settings() const {
  MutexLock lock(stateMu_);
  return settings_;
}

void Room::setSettings(Settings s) {
  MutexLock lock(stateMu_);
  // Changes only the stored settings. The limit held by calls_ stays until its BeginRequest is
  // called.
  settings_ = s;
}

void Room::storeMessage(std::string_view agentName, std::string_view role, std::string_view content,
                        std::string_view filename, std::string_view partType) {
  if (!store_ || closed()) return;
  store::Message m;
  m.RoomID = config_.Name;
  m.Agent = agentName;
  m.Role = role;
  m.Content = content;
  m.Filename = filename;
  m.PartType = partType;
  if (int64_t group = runningGroup(); group != 0) m.GroupID = group;
  if (WriteScope open{*this}) noteStored(m, store_->InsertMessage(m));
}

std::pair<std::string, std::string> Room::status() const {
  // While the request of the room this one replaced runs, its status is
  // the room's.
  if (auto old = predecessor()) {
    if (auto st = old->status(); st.first != kStatusPending) return st;
  }
  MutexLock lock(stateMu_);
  return {status_, activeAgent_};
}

}  // namespace orv::room
