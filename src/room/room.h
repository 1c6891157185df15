// A room: one master agent and its members, a directory on disk, the
// conversations, status and mode, and `emit`, the one path by which room
// events reach the browsers and the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"
#include "room/types.h"
#include "skill/skill.h"
#include "store/store.h"
#include "user/user.h"

namespace orv::room {

// What the scheduler and the WebSocket channel need of a room.
class RoomHandler {
 public:
  virtual ~RoomHandler() = default;
  virtual Status HandleUserMessage(const Context& ctx, std::string userName,
                                   std::string content) = 0;
};

class Room : public RoomHandler, public std::enable_shared_from_this<Room> {
 public:
  using BroadcastFunc = std::function<void(const Event&)>;

  // Reads a room from its directory: room.md, SYSTEM.md beside the agents
  // directory, the master and member agents, the team knowledge and skills.
  static Result<std::shared_ptr<Room>> Load(const std::filesystem::path& roomDir,
                                            const std::filesystem::path& agentsDir,
                                            const std::filesystem::path& skillsDir);

  // Wiring, done by the server before the room is published to other threads.
  void Wire(std::shared_ptr<user::User> u, std::shared_ptr<store::Store> s, BroadcastFunc b);

  Status HandleUserMessage(const Context& ctx, std::string userName,
                           std::string content) override;

  // Fills in room_id, delivers the event and stores it when its type is stored.
  void emit(Event e);
  // Reports the token usage of one model call (nothing when the total is 0).
  void emitUsage(std::string_view agentName, const llm::Usage& usage);
  void setStatus(std::string_view status, std::string_view activeAgent, std::string_view action);
  // Cancels the running request and returns the room to "pending".
  void Stop();

  // Installs the cancel function of a new request (replacing none) and
  // clears it again at the end.
  void setCancel(std::function<void()> cancel);
  void clearCancel();

  const Config& config() const { return Config_; }
  const std::filesystem::path& dir() const { return Dir_; }
  const std::shared_ptr<agent::Agent>& master() const { return master_; }
  const std::map<std::string, std::shared_ptr<agent::Agent>>& members() const { return members_; }
  const std::vector<skill::Meta>& skillMeta() const { return skillMeta_; }
  const std::string& systemRules() const { return systemRules_; }
  const std::shared_ptr<user::User>& user() const { return User_; }
  const std::shared_ptr<store::Store>& store() const { return Store_; }

  std::string mode() const;
  void setMode(std::string mode);
  // Status with the agent named by it, read together.
  std::pair<std::string, std::string> status() const;

  int64_t currentGroupID() const { return currentGroupID_.load(); }
  void setCurrentGroupID(int64_t id) { currentGroupID_.store(id); }

 private:
  Room() = default;
  void storeEvent(const Event& e);

  // Constant after Load and Wire.
  Config Config_;
  std::filesystem::path Dir_;
  std::shared_ptr<agent::Agent> master_;
  std::map<std::string, std::shared_ptr<agent::Agent>> members_;
  std::vector<skill::Meta> skillMeta_;
  std::shared_ptr<user::User> User_;
  std::string systemRules_;
  std::shared_ptr<store::Store> Store_;
  BroadcastFunc Broadcast_;

  // Guards Status_, ActiveAgent_, Mode_, memberConvos_, memberArtifacts_ and
  // lastActiveMember_; held only for an assignment or a read.
  mutable std::mutex stateMu_;
  std::string Status_{kStatusPending};
  std::string ActiveAgent_;
  std::string Mode_ = "plan";
  std::map<std::string, std::vector<llm::ChatMessage>> memberConvos_;
  std::map<std::string, std::string> memberArtifacts_;
  std::string lastActiveMember_;

  // Guards masterHistory_.
  std::mutex historyMu_;
  std::vector<llm::ChatMessage> masterHistory_;

  std::atomic<int64_t> currentGroupID_{0};

  // Guards cancelFunc_. May be held while emitting: it comes before the
  // server's client lock and the store's lock.
  std::mutex cancelMu_;
  std::function<void()> cancelFunc_;
};

}  // namespace orv::room
