// The registry of WebSocket connections per room id and the fan-out of
// events to them, with the numbering that lets a client resume.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/http/websocket.h"
#include "api/resume.h"
#include "api/room_log.h"
#include "base/mutex.h"
#include "room/types.h"

namespace orv::api {

class ClientRegistry {
 public:
  using ConnPtr = std::shared_ptr<http::WebSocketConnection>;

  // `epoch` names this run of the server in resume answers; empty: a random
  // one.
  explicit ClientRegistry(std::string epoch = {});

  // Registers a connection. With `resume` it first gets the resume answer
  // (and the events it missed, or the open streams' text) and then every
  // event with its sequence number; without, the plain events. Both happen
  // under the registry's lock, so no event is missed or sent twice.
  void Add(const std::string& roomID, ConnPtr conn,
           const std::optional<ResumeRequest>& resume = std::nullopt);
  // Removes the connection from the set of its room.
  void Remove(const ConnPtr& conn);
  // The room id a connection was registered under ("" when unknown).
  std::string RoomOf(const ConnPtr& conn) const;
  // Numbers the event, keeps it for resuming clients and queues it on every
  // connection of the room. The lock is held for the whole fan-out, so every
  // connection sees the events in number order; queuing never waits on a
  // socket.
  void Broadcast(const std::string& roomID, const room::Event& event);
  // Queues a message as it is on every connection of the room, outside the
  // numbered event stream.
  void Broadcast(const std::string& roomID, std::shared_ptr<const std::string> text);
  // Numbers and keeps an event like Broadcast, but queues it only on the
  // room's resuming connections: what one tab sent (the user's message)
  // reaches every tab, the sender's too, so no tab's numbers have a gap.
  // Connections that do not resume get nothing.
  void ToResumers(const std::string& roomID, const room::Event& event);
  size_t Count(const std::string& roomID) const;
  // Forgets every connection of the room and its event log, and starts
  // closing each connection (outside the lock); returns how many there were.
  size_t CloseRoom(const std::string& roomID);
  const std::string& epoch() const { return epoch_; }

 private:
  struct Room {
    std::set<ConnPtr> plain;     // get the events as the room emits them
    std::set<ConnPtr> resuming;  // get them with "seq"
    RoomLog log;
  };

  const std::string epoch_;
  // clientsMu_ guards clients_ (room id → its connections and event log;
  // created on the first connection or event, removed only by CloseRoom)
  // and roomOf_.
  mutable Mutex clientsMu_;
  std::map<std::string, Room> clients_ GUARDED_BY(clientsMu_);
  std::map<ConnPtr, std::string> roomOf_ GUARDED_BY(clientsMu_);
};

}  // namespace orv::api
