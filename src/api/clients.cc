#include "api/clients.h"

namespace orv::api {

void ClientRegistry::Add(const std::string& roomID, ConnPtr conn) {
  std::lock_guard lock(clientsMu);
  roomOf[conn] = roomID;
  clients[roomID].insert(std::move(conn));
}

void ClientRegistry::Remove(const ConnPtr& conn) {
  std::lock_guard lock(clientsMu);
  auto r = roomOf.find(conn);
  if (r == roomOf.end()) return;
  auto it = clients.find(r->second);
  if (it != clients.end()) it->second.erase(conn);
  roomOf.erase(r);
}

std::string ClientRegistry::RoomOf(const ConnPtr& conn) const {
  std::lock_guard lock(clientsMu);
  auto r = roomOf.find(conn);
  return r == roomOf.end() ? std::string() : r->second;
}

void ClientRegistry::Broadcast(const std::string& roomID,
                               std::shared_ptr<const std::string> text) {
  std::lock_guard lock(clientsMu);
  auto it = clients.find(roomID);
  if (it == clients.end()) return;
  for (const auto& conn : it->second) conn->Send(text);
}

size_t ClientRegistry::Count(const std::string& roomID) const {
  std::lock_guard lock(clientsMu);
  auto it = clients.find(roomID);
  return it == clients.end() ? 0 : it->second.size();
}

size_t ClientRegistry::CloseRoom(const std::string& roomID) {
  std::set<ConnPtr> closing;
  {
    std::lock_guard lock(clientsMu);
    auto it = clients.find(roomID);
    if (it == clients.end()) return 0;
    closing.swap(it->second);
    clients.erase(it);
    for (const auto& conn : closing) roomOf.erase(conn);
  }
  for (const auto& conn : closing) conn->Close();
  return closing.size();
}

}  // namespace orv::api
