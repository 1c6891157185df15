// Room bookkeeping: daily history files, conversation compression, the task
// list and the agents' memory updates.
#include "room/memory.h"

#include "room/room.h"

namespace orv::room {

int64_t estimateTokens(const std::vector<llm::ChatMessage>&) { return 0; }
std::vector<llm::ChatMessage> compressMessages(std::vector<llm::ChatMessage> msgs, int64_t) {
  return msgs;
}

void Room::AppendHistory(std::string_view, std::string_view, std::string_view) {}
void Room::updateTasks(const std::vector<llm::ChatMessage>&) {}
void Room::updateMasterMemory(const Context&, std::string, std::vector<llm::ChatMessage>) {}
void Room::updateMemberMemory(const Context&, std::shared_ptr<agent::Agent>, std::string,
                              std::string) {}
void Room::CompressAllMemory(const Context&) {}

}  // namespace orv::room
