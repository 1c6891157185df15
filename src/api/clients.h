// The registry of WebSocket connections per room id and the fan-out of
// events to them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/http/websocket.h"

namespace orv::api {

class ClientRegistry {
 public:
  using ConnPtr = std::shared_ptr<http::WebSocketConnection>;

  void Add(const std::string& roomID, ConnPtr conn);
  // Removes the connection from the set of its room.
  void Remove(const ConnPtr& conn);
  // The room id a connection was registered under ("" when unknown).
  std::string RoomOf(const ConnPtr& conn) const;
  // Queues one encoded message on every connection of the room. The lock is
  // held for the whole fan-out, so each connection sees one thread's messages
  // in order; queuing never waits on a socket.
  void Broadcast(const std::string& roomID, std::shared_ptr<const std::string> text);
  size_t Count(const std::string& roomID) const;
  // Forgets every connection of the room and starts closing each of them
  // (outside the lock); returns how many there were.
  size_t CloseRoom(const std::string& roomID);

 private:
  // clientsMu guards clients (room id → open connections; a room's set is
  // created on its first connection and removed only by CloseRoom) and roomOf.
  mutable std::mutex clientsMu;
  std::map<std::string, std::set<ConnPtr>> clients;
  std::map<ConnPtr, std::string> roomOf;
};

}  // namespace orv::api
