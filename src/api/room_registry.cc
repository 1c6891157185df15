/*
 * Keeps the table of open rooms in step with their directories on disk. A change takes changeMu_,
 * prepares files, opens a room through the factory and puts it in the table with replace();
 * changed() then closes finished predecessors and hands the callback a copy of the table. Lookups
 * need only mu_, so they go on while a room opens; where both locks are held, changeMu_ is taken
 * first. A fork goes through ClaimName and Adopt, or the claim's destructor undoes it. Once
 * shutDown_ is set, the operations that open rooms refuse or do nothing.
 */
#include "api/room_registry.h"

#include <system_error>
#include <utility>

#include "base/frontmatter.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/safe_name.h"
#include "base/yaml.h"
#include "hub/team.h"

namespace orv::api {

namespace fs = std::filesystem;

// Callers overwrite the whole of room.md with this text, so a setting that is not written here is
// lost at the next change. A budget of 0 and a false approval write no line.
std::string RoomFileText(const room::Config& cfg, const room::RoomSettings& settings) {
  std::string out = "---\n";
  out += "name: " + YamlScalar(cfg.Name) + "\n";
  out += "type: " + YamlScalar(cfg.Type) + "\n";
  out += "master: " + YamlScalar(cfg.Master) + "\n";
  out += "color: " + YamlScalar(cfg.Color) + "\n";
  out += "team: " + YamlScalar(cfg.Team) + "\n";
  out += "members:\n";
  for (const auto& m : cfg.Members) out += "  - " + YamlScalar(m) + "\n";
  if (settings.tokenBudget > 0)
    out += "token_budget: " + std::to_string(settings.tokenBudget) + "\n";
  if (settings.approveAssignments) out += "approve_assignments: true\n";
  if (settings.approveCommands) out += "approve_commands: true\n";
  out += "---\n";
  return out;
}

namespace {

// The team's agents sorted into master and members: an agent whose AGENT.md
// contains "role: master" becomes the master (a later one replaces an
// earlier one, which then goes into neither list); all others are appended
// to the members.
RoomRegistry::Binding pickTeamRoles(const fs::path& teamAgentsDir,
                                    const std::vector<std::string>& agents) {
  RoomRegistry::Binding roles;
  bool found = false;
  for (const auto& name : agents) {
    bool marked = false;
    // A name that is not safe is never made part of a path; it stays unmarked and goes to the
    // members.
    if (IsSafeName(name)) {
      if (auto text = ReadDefinitionFile(teamAgentsDir / name / "AGENT.md"))
        marked = text->find("role: master") != std::string::npos;
    }
    if (marked) {
      roles.master = name;
      found = true;
    } else {
      roles.members.push_back(name);
    }
  }
  // The loop has put every agent among the members by now, so both fields are set afresh: with [a,
  // b, c] and none marked, a becomes master and b, c the members.
  if (!found && !agents.empty()) {
    roles.master = agents.front();
    roles.members.assign(agents.begin() + 1, agents.end());
    roles.membersAppended = false;
  }
  return roles;
}

Status shuttingDown() { return Fail("server is shutting down"); }

}  // namespace

RoomRegistry::RoomRegistry(Dirs dirs, std::shared_ptr<store::Store> store, Factory open,
                           ChangeFunc changed)
    : dirs_(std::move(dirs)),
      store_(std::move(store)),
      open_(std::move(open)),
      changed_(std::move(changed)) {}

RoomRegistry::~RoomRegistry() { CloseAll(); }

RoomRegistry::RoomPtr RoomRegistry::Find(const std::string& id) const {
  ReaderLock lock(mu_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

void RoomRegistry::ForEach(
    const std::function<void(const std::string& id, const RoomPtr& room)>& fn) const {
  // The copy shares ownership of the rooms, so one that is deleted or replaced meanwhile stays
  // alive until the loop ends.
  RoomMap copy;
  {
    ReaderLock lock(mu_);
    copy = rooms_;
  }
  for (const auto& [id, r] : copy) fn(id, r);
}

void RoomRegistry::replace(const std::string& id, RoomPtr fresh) {
  RoomPtr old = Find(id);
  if (old) {
    // The takeover comes before the new room enters the table, so nobody finds it there without
    // the work waiting in the old one. It also runs before mu_ is taken, as no room is called
    // under that lock.
    fresh->TakeOver(old);
    replaced_.push_back(old);
  }
  WriterLock lock(mu_);
  rooms_[id] = std::move(fresh);
}

void RoomRegistry::reap() {
  std::erase_if(replaced_, [](const RoomPtr& r) {
    // A room still at work stays in the list and is looked at again after the next change, so this
    // does not wait for it.
    if (!r->finished()) return false;
    r->Close();
    return true;
  });
}

void RoomRegistry::changed() {
  reap();
  if (!changed_) return;
  RoomMap copy;
  {
    ReaderLock lock(mu_);
    copy = rooms_;
  }
  // The callback runs without mu_ but with changeMu_ held: it may look rooms up, but must not call
  // an operation that takes changeMu_.
  changed_(copy);
}

Result<RoomRegistry::RoomPtr> RoomRegistry::Create(const room::Config& cfg) {
  MutexLock lock(changeMu_);
  if (shutDown_) return std::unexpected(shuttingDown().error());
  if (claims_.contains(cfg.Name))
    return Fail("a room with that name is being created", ErrorCode::kConflict);
  const fs::path dir = dirs_.rooms / cfg.Name;
  for (const auto& sub : {"workspace", "history"}) ORV_TRY(MakeDirs(dir / sub));
  // Default settings are written, so creating a room again under an existing name resets its
  // budget and approvals.
  ORV_TRY(WriteFile(dir / "room.md", RoomFileText(cfg, {})));
  RoomPtr r = ORV_TRY(open_(dir));
  replace(cfg.Name, r);
  changed();
  return r;
}

Result<RoomRegistry::Binding> RoomRegistry::Rebind(const std::string& id, const std::string& team) {
  // The team is checked before the room.
  if (!IsSafeName(team)) return Fail("team not found", ErrorCode::kNotFound);
  auto record = hub::loadTeam(dirs_.teams / team / "team.yaml");
  if (!record) return Fail("team not found", ErrorCode::kNotFound);

  MutexLock lock(changeMu_);
  if (shutDown_) return std::unexpected(shuttingDown().error());
  RoomPtr old = Find(id);
  if (!old) return Fail("room not found", ErrorCode::kNotFound);
  Binding roles = pickTeamRoles(dirs_.agents / team, record->Agents);

  // A copy is edited, so the old room keeps its configuration if a later step fails.
  room::Config cfg = old->config();
  cfg.Team = team;
  cfg.Master = roles.master;
  cfg.Members = roles.members;
  // room.md names the new team only while the room opens with it; a room
  // that does not load gets its old text back, so it loads at the next
  // start as it does now.
  // Other failures than the two not-found ones carry no code of their own.
  auto failed = [](const Error& e) { return Fail(e.message()); };
  const fs::path file = old->dir() / "room.md";
  // The old text has to be read before the write below; if it cannot be read, there is nothing to
  // put back after a failed open.
  auto before = ReadFile(file);
  if (auto w = WriteFile(file, RoomFileText(cfg, old->settings())); !w) return failed(w.error());
  auto fresh = open_(old->dir());
  if (!fresh) {
    if (before) {
      if (auto back = WriteFile(file, *before); !back)
        Logf("[room %s] room.md could not be put back: %s", id.c_str(),
             back.error().message().c_str());
    }
    return failed(fresh.error());
  }
  replace(id, std::move(*fresh));
  changed();
  return roles;
}

std::vector<std::string> RoomRegistry::reload(const std::function<bool(const room::Room&)>& pick) {
  std::vector<std::string> done;
  // The loop walks a copy whose lock is released when the lambda returns; replace() takes mu_ for
  // writing inside the loop and could not do so under a held reader lock.
  for (const auto& [id, r] : [&] {
         ReaderLock lock(mu_);
         return rooms_;
       }()) {
    if (!pick(*r)) continue;
    auto fresh = open_(r->dir());
    if (!fresh) {
      Logf("[update] 重新加载 room %s 失败: %s", id.c_str(), fresh.error().message().c_str());
      // One room that fails to open keeps its old instance and does not stop the others.
      continue;
    }
    replace(id, std::move(*fresh));
    done.push_back(id);
  }
  return done;
}

void RoomRegistry::ReloadAll() {
  MutexLock lock(changeMu_);
  if (shutDown_) return;
  auto entries = ListDir(dirs_.rooms);
  if (entries) {
    for (const auto& entry : *entries) {
      if (!entry.is_dir) continue;  // a symbolic link is not a room directory
      // This test must come before the marker test: a fork in progress has the marker too, and its
      // directory would be removed while it is being filled.
      if (claims_.contains(entry.name)) continue;
      // A marker without a claim is left from a fork that nobody is building any more, for
      // instance after the process ended midway.
      if (Exists(dirs_.rooms / entry.name / kUnfinishedMarker)) {
        removeUnfinished(entry.name);
        continue;
      }
      auto r = open_(dirs_.rooms / entry.name);
      if (!r) {
        // The room is left as it was; its user can learn why from the log.
        Logf("[room %s] 加载失败: %s", entry.name.c_str(), r.error().message().c_str());
        continue;
      }
      replace(entry.name, std::move(*r));
    }
  }
  changed();
}

void RoomRegistry::ReloadTeam(const std::string& team) {
  ReloadWhere([&team](const room::Room& r) { return r.config().Team == team; });
}

std::vector<std::string> RoomRegistry::ReloadWhere(
    const std::function<bool(const room::Room&)>& pick) {
  MutexLock lock(changeMu_);
  if (shutDown_) return {};
  auto done = reload(pick);
  changed();
  return done;
}

Result<room::RoomSettings> RoomRegistry::ChangeSettings(
    const std::string& id, const std::function<Status(room::RoomSettings&)>& edit) {
  MutexLock lock(changeMu_);
  RoomPtr r = Find(id);
  if (!r) return Fail("room not found", ErrorCode::kNotFound);
  room::RoomSettings set = r->settings();
  // The edit works on a copy and runs under changeMu_, so it must not call back into a changing
  // operation.
  ORV_TRY(edit(set));
  ORV_TRY(WriteFile(r->dir() / "room.md", RoomFileText(r->config(), set)));
  // The running room changes only after the file is written; a refused edit or a failed write
  // leaves it as it was.
  r->setSettings(set);
  return set;
}

void RoomRegistry::removeUnfinished(const std::string& name) {
  Logf("[room %s] removing a fork that did not finish", name.c_str());
  std::error_code ec;
  fs::remove_all(dirs_.rooms / name, ec);
  if (ec) Logf("[room %s] remove unfinished fork: %s", name.c_str(), ec.message().c_str());
  // The rows are deleted even when the directory could not be removed; both failures are only
  // logged, as the callers have no result to report them in.
  if (store_) {
    if (auto st = store_->DeleteRoomRows(name); !st)
      Logf("[room %s] delete rows of unfinished fork: %s", name.c_str(),
           st.error().message().c_str());
  }
}

RoomRegistry::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      name_(std::move(other.name_)),
      dir_(std::move(other.dir_)) {}

RoomRegistry::Claim::~Claim() {
  if (owner_) owner_->release(*this, false);
}

Result<RoomRegistry::Claim> RoomRegistry::ClaimName(const std::string& name) {
  MutexLock lock(changeMu_);
  if (shutDown_) return std::unexpected(shuttingDown().error());
  const fs::path dir = dirs_.rooms / name;
  std::error_code ec;
  if (claims_.contains(name) || Find(name) || fs::exists(dir, ec))
    return Fail("a room with that name already exists", ErrorCode::kConflict);
  if (!fs::create_directory(dir, ec)) {
    if (ec == std::errc::file_exists)
      return Fail("a room with that name already exists", ErrorCode::kConflict);
    return Fail("invalid room name: " + ec.message(), ErrorCode::kInvalid);
  }
  // With the marker on disk from the start, ReloadAll can recognise the directory later even if
  // this process ends before Adopt. The name is not in claims_ yet, so a failure here only has to
  // remove the directory.
  if (auto marked = WriteFile(dir / kUnfinishedMarker, ""); !marked) {
    fs::remove_all(dir, ec);
    return std::unexpected(std::move(marked).error());
  }
  claims_.insert(name);
  return Claim(this, name, dir);
}

void RoomRegistry::release(const Claim& claim, bool adopted) {
  MutexLock lock(changeMu_);
  claims_.erase(claim.name());
  if (!adopted) removeUnfinished(claim.name());
}

Result<RoomRegistry::RoomPtr> RoomRegistry::Adopt(Claim claim,
                                                  const std::function<void(room::Room&)>& prepare) {
  RoomPtr r;
  {
    // The lock lives in this inner block because a failed return destroys `claim` afterwards, and
    // its destructor takes changeMu_ again through release().
    MutexLock lock(changeMu_);
    if (shutDown_) return std::unexpected(shuttingDown().error());
    r = ORV_TRY(open_(claim.dir()));
    if (prepare) prepare(*r);
    // The one step that makes the room whole on disk.
    std::error_code ec;
    // remove() returns false without an error code when the file does not exist, so a missing
    // marker is also a failure. Up to here any return drops the claim and with it the directory.
    if (!fs::remove(claim.dir() / kUnfinishedMarker, ec))
      return Fail("finish the room: " + (ec ? ec.message() : std::string("marker missing")));
    claims_.erase(claim.name());
    // The claim no longer owns the name; without this its destructor would delete the room just
    // adopted.
    claim.owner_ = nullptr;
    replace(claim.name(), r);
    changed();
  }
  return r;
}

Status RoomRegistry::Delete(const std::string& id) {
  if (!IsSafeName(id)) return Fail("room not found", ErrorCode::kNotFound);
  const fs::path dir = dirs_.rooms / id;
  std::error_code removeError;
  {
    MutexLock lock(changeMu_);
    if (claims_.contains(id)) return Fail("room not found", ErrorCode::kNotFound);
    RoomPtr r;
    {
      // The room leaves the table first, so no new lookup reaches it while it is being stopped.
      WriterLock w(mu_);
      if (auto it = rooms_.find(id); it != rooms_.end()) {
        r = std::move(it->second);
        rooms_.erase(it);
      }
    }
    if (!r && !Exists(dir / "room.md")) return Fail("room not found", ErrorCode::kNotFound);
    // The room and the rooms it replaced, whose background work may still
    // run, write nothing more.
    std::vector<RoomPtr> gone;
    if (r) gone.push_back(std::move(r));
    std::erase_if(replaced_, [&](const RoomPtr& old) {
      // The list of replaced rooms holds no ids, so predecessors are matched by their configured
      // name.
      if (old->config().Name != id) return false;
      gone.push_back(old);
      return true;
    });
    // Stop and Close come before the directory is removed, so that work still running does not
    // write into it again.
    for (const auto& g : gone) {
      g->Stop();
      g->Close();
    }
    fs::remove_all(dir, removeError);
    changed();
  }
  if (store_) {
    if (auto deleted = store_->DeleteRoomRows(id); !deleted)
      return Wrapf("delete room rows", std::move(deleted).error());
  }
  // This error is reported last, so the rows are deleted even when part of the directory remains.
  if (removeError) return Fail("remove room directory: " + removeError.message());
  return {};
}

void RoomRegistry::ShutdownAll() {
  std::vector<RoomPtr> all;
  {
    MutexLock lock(changeMu_);
    // Taking changeMu_ waits for a change in progress, and later ones refuse. The table read below
    // therefore already holds every room that was opened.
    shutDown_ = true;
    all = replaced_;
  }
  ForEach([&](const std::string&, const RoomPtr& r) { all.push_back(r); });
  for (const auto& r : all) r->Shutdown();
}

void RoomRegistry::CloseAll() {
  std::vector<RoomPtr> all;
  {
    MutexLock lock(changeMu_);
    shutDown_ = true;
    // The live rooms first: a room closes the one it took over.
    all = std::exchange(replaced_, {});
  }
  // The table is not emptied, so a second call, such as the destructor's after an explicit
  // CloseAll, closes the live rooms again; Room::Close has to bear that.
  std::vector<RoomPtr> live;
  ForEach([&](const std::string&, const RoomPtr& r) { live.push_back(r); });
  for (const auto& r : live) r->Close();
  for (const auto& r : all) r->Close();
}

}  // namespace orv::api
