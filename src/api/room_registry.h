// The room registry: the one owner of the rooms' lives. It alone opens,
// replaces and removes rooms, and it owns the room names, so a creation, a
// binding, a reload and a fork of one name never meet half-way.
//
// A replacement opens the new room first; when that fails the old one stays
// (and a room.md changed for it is put back). Otherwise the new room takes
// over the old one (room::Room::TakeOver): the request the old room is
// running finishes there, its events reach the room's clients and its rows
// are stored; the requests waiting behind it run on the new room, in their
// order, before any that come later. The old room is kept here until its
// work has ended, then closed. After every change the scheduler gets the
// new table once.
//
// Threading: every operation may be called from any thread. changeMu_
// serialises the changes (it is held while a room opens, which reads files
// only); mu_ guards the table itself and is held only to read or replace an
// entry, never while a room is called.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "room/room.h"
#include "store/store.h"

namespace orv::api {

// room.md of a configuration, built line by line. A value is written plain
// unless YAML would read it back as something else ("#fff" as a comment,
// "null", "12"); then it is double-quoted.
std::string RoomFileText(const room::Config& cfg, const room::RoomSettings& settings);

class RoomRegistry {
 public:
  using RoomPtr = std::shared_ptr<room::Room>;
  using RoomMap = std::map<std::string, RoomPtr>;
  // Opens the room of a directory (room::Room::Open in the server, a fake in
  // tests).
  using Factory = std::function<Result<RoomPtr>(const std::filesystem::path& dir)>;
  // Told the new table after every change (the scheduler's room table).
  using ChangeFunc = std::function<void(const RoomMap&)>;

  struct Dirs {
    std::filesystem::path rooms;
    std::filesystem::path agents;
    std::filesystem::path teams;
  };
  // The store may be null: a deleted room then has no rows to remove.
  RoomRegistry(Dirs dirs, std::shared_ptr<store::Store> store, Factory open,
               ChangeFunc changed = nullptr);
  // CloseAll.
  ~RoomRegistry();
  RoomRegistry(const RoomRegistry&) = delete;
  RoomRegistry& operator=(const RoomRegistry&) = delete;

  // The room of that id, or null.
  RoomPtr Find(const std::string& id) const EXCLUDES(mu_);
  // Calls fn for every room in the order of their ids, over a copy of the
  // table taken at the call (no lock is held while fn runs).
  void ForEach(const std::function<void(const std::string& id, const RoomPtr& room)>& fn) const
      EXCLUDES(mu_);

  // Creates (or re-creates, replacing the room of that name) a room of the
  // configuration: its directories and room.md, then the room. kConflict
  // while a fork builds a room of that name.
  Result<RoomPtr> Create(const room::Config& cfg) EXCLUDES(changeMu_, mu_);

  // The roles a team gives a room it is bound to.
  struct Binding {
    std::string master;
    std::vector<std::string> members;
    bool membersAppended = true;  // false when the members are the rest of the team list
  };
  // Binds the room to an installed team: room.md names the team and its
  // master and members, and the room is replaced. kNotFound with "team not
  // found" or "room not found"; a room that does not load with the team
  // fails the binding and leaves room.md and the room as they were.
  Result<Binding> Rebind(const std::string& id, const std::string& team) EXCLUDES(changeMu_, mu_);

  // Opens every room directory afresh and replaces the room of every one
  // that opens (one that does not keeps its old room, with a log line).
  // Removes the remains of a fork that did not finish. Also the start.
  void ReloadAll() EXCLUDES(changeMu_, mu_);
  // The same for the rooms bound to `team`.
  void ReloadTeam(const std::string& team) EXCLUDES(changeMu_, mu_);
  // The same for the rooms `pick` selects. Returns the ids reloaded.
  std::vector<std::string> ReloadWhere(const std::function<bool(const room::Room&)>& pick)
      EXCLUDES(changeMu_, mu_);

  // Changes the room's settings and writes them to its room.md; edit may
  // refuse (its error is returned). kNotFound for an unknown room.
  Result<room::RoomSettings> ChangeSettings(const std::string& id,
                                            const std::function<Status(room::RoomSettings&)>& edit)
      EXCLUDES(changeMu_, mu_);

  // A room name held for a room being built (a fork): its directory exists,
  // with a marker that makes a later start remove it. Dropped without
  // Adopt, the claim removes the directory and the name's rows.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    const std::string& name() const { return name_; }
    const std::filesystem::path& dir() const { return dir_; }

   private:
    friend class RoomRegistry;
    Claim(RoomRegistry* owner, std::string name, std::filesystem::path dir)
        : owner_(owner), name_(std::move(name)), dir_(std::move(dir)) {}
    RoomRegistry* owner_;
    std::string name_;
    std::filesystem::path dir_;
  };
  // Claims a name: kConflict when a room, a directory or another claim has it.
  Result<Claim> ClaimName(const std::string& name) EXCLUDES(changeMu_, mu_);
  // Opens the room built in the claim's directory, lets prepare set it up
  // before anyone can reach it, and makes it visible in one step.
  Result<RoomPtr> Adopt(Claim claim, const std::function<void(room::Room&)>& prepare)
      EXCLUDES(changeMu_, mu_);

  // Deletes a room: it leaves the table, its running work is stopped for
  // good, its directory is removed and then its rows. A directory whose
  // room.md did not load counts as a room. kNotFound when there is none.
  Status Delete(const std::string& id) EXCLUDES(changeMu_, mu_);

  // The server goes down: every room's request is cancelled (the reply so
  // far kept) and no change is made any more. Returns at once.
  void ShutdownAll() EXCLUDES(changeMu_, mu_);
  // Waits for every room (replaced ones too) to wind down and closes it.
  void CloseAll() EXCLUDES(changeMu_, mu_);

  // The marker file of a room directory that a fork is still building.
  static constexpr const char* kUnfinishedMarker = ".unfinished-fork";

 private:
  // Puts `fresh` in place of the room of `id` (if any), which it takes over.
  void replace(const std::string& id, RoomPtr fresh) REQUIRES(changeMu_) EXCLUDES(mu_);
  // Reopens the rooms of the table that pick selects.
  std::vector<std::string> reload(const std::function<bool(const room::Room&)>& pick)
      REQUIRES(changeMu_) EXCLUDES(mu_);
  // Closes the replaced rooms whose work has ended.
  void reap() REQUIRES(changeMu_);
  void changed() REQUIRES(changeMu_) EXCLUDES(mu_);
  void release(const Claim& claim, bool adopted) EXCLUDES(changeMu_);
  // Removes a directory a fork left unfinished, with the rows of its name.
  void removeUnfinished(const std::string& name) REQUIRES(changeMu_);

  const Dirs dirs_;
  const std::shared_ptr<store::Store> store_;
  const Factory open_;
  const ChangeFunc changed_;

  Mutex changeMu_;
  std::set<std::string> claims_ GUARDED_BY(changeMu_);
  std::vector<RoomPtr> replaced_ GUARDED_BY(changeMu_);  // closed once finished
  bool shutDown_ GUARDED_BY(changeMu_) = false;

  mutable SharedMutex mu_;
  RoomMap rooms_ GUARDED_BY(mu_);
};

}  // namespace orv::api
