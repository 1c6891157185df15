/*
 * Tracks which connections belong to which room and sends room events to them. A connection is
 * either plain, getting events as they are, or resuming, getting them numbered from the room's log
 * so that a reconnect can continue where it stopped. Broadcast appends to that log and then sends;
 * Add answers a resume request from it. clientsMu_ guards the room map, its logs and the reverse
 * map roomOf_, and the two maps must change together.
 */
#include "api/clients.h"

#include <random>

#include "api/wire.h"
#include "base/log.h"

namespace orv::api {

namespace {

std::string RandomEpoch() {
  std::random_device rd;
  uint64_t v = (uint64_t{rd()} << 32) ^ rd();
  return Sprintf("%016llx", static_cast<unsigned long long>(v));
}

}  // namespace

ClientRegistry::ClientRegistry(std::string epoch)
    : epoch_(epoch.empty() ? RandomEpoch() : std::move(epoch)) {}

void ClientRegistry::Add(const std::string& roomID, ConnPtr conn,
                         const std::optional<ResumeRequest>& resume) {
  // Held until the connection is in its set, so no event can slip between the replay and the first
  // live send, or arrive twice.
  MutexLock lock(clientsMu_);
  roomOf_[conn] = roomID;
  Room& room = clients_[roomID];
  if (!resume) {
    room.plain.insert(std::move(conn));
    return;
  }
  const RoomLog& log = room.log;
  auto send = [&conn](std::string text) {
    conn->Send(std::make_shared<const std::string>(std::move(text)));
  };
  // Numbers count only within the run that gave them; a client that names no epoch is taken to be
  // of this run.
  bool same_run = resume->epoch.empty() || resume->epoch == epoch_;
  // After an answer that states the room (a first connect or a reset), an
  // approval still waiting is sent again, without a number: the client has
  // no other way to learn of it.
  auto resendApproval = [&conn, &log] {
    if (log.PendingApproval().text) conn->Send(log.PendingApproval());
    if (log.PendingCommand().text) conn->Send(log.PendingCommand());
  };
  if (resume->since == 0) {
    auto streams = log.OpenStreams();
    send(EncodeResume(roomID, log.last(), epoch_, false, &streams, &log.LastSpend()));
    resendApproval();
  } else if (same_run && log.CanReplay(resume->since)) {
    // With since 5 and a log at 8, the answer states 5, and events 6, 7 and 8 follow with their
    // own numbers.
    send(EncodeResume(roomID, resume->since, epoch_, false, nullptr));
    log.ForEachAfter(resume->since, [&conn](uint64_t seq, const http::OutMessage& m) {
      conn->Send(WithSeq(m, seq));
    });
  } else {
    auto streams = log.OpenStreams();
    send(EncodeResume(roomID, log.last(), epoch_, true, &streams, &log.LastSpend()));
    resendApproval();
  }
  // Moved only now, since the lambdas above hold conn by reference.
  room.resuming.insert(std::move(conn));
}

void ClientRegistry::ToResumers(const std::string& roomID, const room::Event& event) {
  http::OutMessage message = EncodeForWire(event);
  MutexLock lock(clientsMu_);
  Room& room = clients_[roomID];
  // Numbered and kept like every event of the resumed stream (a tab that
  // reconnects gets it replayed); connections that do not resume never see it.
  http::OutMessage numbered = WithSeq(message, room.log.Append(event, message));
  for (const auto& conn : room.resuming) conn->Send(numbered);
}

void ClientRegistry::Remove(const ConnPtr& conn) {
  MutexLock lock(clientsMu_);
  auto r = roomOf_.find(conn);
  // CloseRoom has already taken its connections out of roomOf_, so a later Remove of one does
  // nothing.
  if (r == roomOf_.end()) return;
  auto it = clients_.find(r->second);
  if (it != clients_.end()) {
    it->second.plain.erase(conn);
    it->second.resuming.erase(conn);
  }
  roomOf_.erase(r);
}

std::string ClientRegistry::RoomOf(const ConnPtr& conn) const {
  MutexLock lock(clientsMu_);
  auto r = roomOf_.find(conn);
  return r == roomOf_.end() ? std::string() : r->second;
}

void ClientRegistry::Broadcast(const std::string& roomID, const room::Event& event) {
  http::OutMessage message = EncodeForWire(event);
  MutexLock lock(clientsMu_);
  Room& room = clients_[roomID];
  // Logged even when nobody is connected, so a client that resumes later can still get it.
  uint64_t seq = room.log.Append(event, message);
  if (!IsResumeOnly(event))
    for (const auto& conn : room.plain) conn->Send(message);
  if (room.resuming.empty()) return;
  http::OutMessage numbered = WithSeq(message, seq);
  for (const auto& conn : room.resuming) conn->Send(numbered);
}

void ClientRegistry::Broadcast(const std::string& roomID, std::shared_ptr<const std::string> text) {
  // This text is neither logged nor numbered, so a replay does not include it.
  MutexLock lock(clientsMu_);
  auto it = clients_.find(roomID);
  if (it == clients_.end()) return;
  http::OutMessage message = http::OutMessage::Plain(std::move(text));
  for (const auto& conn : it->second.plain) conn->Send(message);
  for (const auto& conn : it->second.resuming) conn->Send(message);
}

size_t ClientRegistry::Count(const std::string& roomID) const {
  MutexLock lock(clientsMu_);
  auto it = clients_.find(roomID);
  return it == clients_.end() ? 0 : it->second.plain.size() + it->second.resuming.size();
}

size_t ClientRegistry::CloseRoom(const std::string& roomID) {
  std::set<ConnPtr> closing;
  {
    MutexLock lock(clientsMu_);
    auto it = clients_.find(roomID);
    if (it == clients_.end()) return 0;
    closing.swap(it->second.plain);
    closing.insert(it->second.resuming.begin(), it->second.resuming.end());
    clients_.erase(it);
    for (const auto& conn : closing) roomOf_.erase(conn);
  }
  // Closed after the lock is released, so a Close that leads back to Remove does not wait on a
  // mutex this thread holds.
  for (const auto& conn : closing) conn->Close();
  return closing.size();
}

}  // namespace orv::api
