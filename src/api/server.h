// The process-wide server: it starts, routes and stops. It owns the room
// registry, the WebSocket clients, the local user, the scheduler and the
// store, and the HTTP routes that work on them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/clients.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "api/room_registry.h"
#include "api/routes.h"
#include "api/settings.h"
#include "base/error.h"
#include "base/mutex.h"
#include "mcp/registry.h"
#include "room/room.h"
#include "scheduler/scheduler.h"
#include "store/store.h"
#include "user/user.h"

namespace orv::api {

class Server {
 public:
  // Builds and wires the server: user, rooms and routes. Does not listen yet.
  static std::unique_ptr<Server> New(std::filesystem::path agentsDir,
                                     std::filesystem::path skillsDir,
                                     std::filesystem::path roomsDir, std::filesystem::path usersDir,
                                     std::shared_ptr<store::Store> store,
                                     std::filesystem::path teamsDir);
  ~Server();

  // Takes the bounds and the Host check of the settings (the directories
  // and the store come through New); defaults apply without it. Call before
  // Start.
  void Configure(const Settings& settings) { settings_ = settings; }
  const Settings& settings() const { return settings_; }

  // Serves HTTP on `addr` ("host:port", empty host = all interfaces) until
  // the server fails (returns that error) or Shutdown stops it (success).
  Status Start(std::string_view addr);

  // Takes the server down, from any thread but Start's: the scheduler
  // stops, every room's running request is cancelled (its reply so far is
  // kept, with a notice), HTTP stops accepting and closes the WebSockets
  // (1001), child processes and MCP servers are ended, the rooms wind down
  // and the store is closed. Start returns. A second call returns at once.
  void Shutdown();

  // Disconnects every WebSocket client of a room (the room was deleted).
  void CloseRoomClients(const std::string& roomID) { clients_.CloseRoom(roomID); }

  // The rooms: the only way to reach, create, replace or remove one.
  RoomRegistry& Rooms() { return *rooms_; }
  const RoomRegistry& Rooms() const { return *rooms_; }

  const std::filesystem::path& AgentsDir() const { return agentsDir_; }
  const std::filesystem::path& SkillsDir() const { return skillsDir_; }
  const std::filesystem::path& RoomsDir() const { return roomsDir_; }
  const std::filesystem::path& UsersDir() const { return usersDir_; }
  const std::filesystem::path& TeamsDir() const { return teamsDir_; }
  const std::shared_ptr<store::Store>& Store() const { return store_; }
  const std::shared_ptr<user::User>& User() const { return user_; }
  const std::shared_ptr<::orv::scheduler::Scheduler>& Scheduler() const { return scheduler_; }
  const std::shared_ptr<mcp::Registry>& Mcp() const { return mcpServers_; }

 private:
  Server() = default;
  void loadUser();
  void routes();
  void initScheduler();
  // Hands the registry's table to the scheduler (schedules.cc).
  void syncSchedulerRooms(const RoomRegistry::RoomMap& rooms);
  // Sends one event to every WebSocket client of a room.
  void broadcast(const std::string& roomID, const room::Event& event);

  void onWsOpen(const std::shared_ptr<http::WebSocketConnection>& conn, const http::Request& req);
  void onWsMessage(const std::shared_ptr<http::WebSocketConnection>& conn, std::string message);
  void onWsClose(const std::shared_ptr<http::WebSocketConnection>& conn);

  // Constant after New.
  http::Router router_;
  std::filesystem::path agentsDir_;
  std::filesystem::path skillsDir_;
  std::filesystem::path roomsDir_;
  std::filesystem::path usersDir_;
  std::filesystem::path teamsDir_;
  std::shared_ptr<user::User> user_;  // the object guards its own fields
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<http::Server> httpServer_;
  Settings settings_;
  // The MCP servers of the configuration file, shared by every room.
  std::shared_ptr<mcp::Registry> mcpServers_;

  // The WebSocket connections per room, with their own lock. Declared
  // before the rooms, whose events reach it until they are closed.
  ClientRegistry clients_;

  // The rooms, with their own locks; set by New.
  std::unique_ptr<RoomRegistry> rooms_;

  // The scheduler (schedules.cc); null until initScheduler. Its loop runs
  // on its own thread from Start until Shutdown.
  std::shared_ptr<::orv::scheduler::Scheduler> scheduler_;

  // Start and Shutdown meet under lifeMu_: Shutdown stops the HTTP server
  // Start made, or keeps Start from serving when it comes first.
  Mutex lifeMu_;
  bool shutDown_ GUARDED_BY(lifeMu_) = false;
  http::Server* serving_ GUARDED_BY(lifeMu_) = nullptr;
};

}  // namespace orv::api
