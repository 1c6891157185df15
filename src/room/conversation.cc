/*
 * Holds a room's conversation state behind two independent locks: historyMu_ for the master's
 * history, mu_ for the rest, so compressing a long history does not hold up a read of the mode. No
 * method takes both, so there is no lock order to keep. Getters return copies; a caller that
 * reads, edits and sets back is not atomic, and the later set wins.
 */
#include "room/conversation.h"

#include "room/conversation_budget.h"

namespace orv::room {

std::string Conversation::mode() const {
  MutexLock lock(mu_);
  return mode_;
}

void Conversation::setMode(std::string mode) {
  MutexLock lock(mu_);
  mode_ = std::move(mode);
}

std::vector<llm::ChatMessage> Conversation::memberConvo(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = memberConvos_.find(name);
  // An unknown member yields an empty conversation, which handleMemberConversation takes as the
  // sign to build the system prompt.
  return it == memberConvos_.end() ? std::vector<llm::ChatMessage>{} : it->second;
}

void Conversation::setMemberConvo(const std::string& name, std::vector<llm::ChatMessage> msgs) {
  MutexLock lock(mu_);
  memberConvos_[name] = std::move(msgs);
}

void Conversation::appendMemberConvo(const std::string& name, llm::ChatMessage msg) {
  MutexLock lock(mu_);
  memberConvos_[name].push_back(std::move(msg));
}

std::optional<std::string> Conversation::memberArtifact(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = memberArtifacts_.find(name);
  // Keeps "never set" apart from a stored empty string.
  if (it == memberArtifacts_.end()) return std::nullopt;
  return it->second;
}

void Conversation::setMemberArtifact(const std::string& name, std::string file) {
  MutexLock lock(mu_);
  memberArtifacts_[name] = std::move(file);
}

std::string Conversation::lastActiveMember() const {
  MutexLock lock(mu_);
  return lastActiveMember_;
}

void Conversation::setLastActiveMember(std::string name) {
  MutexLock lock(mu_);
  lastActiveMember_ = std::move(name);
}

std::vector<llm::ChatMessage> Conversation::masterHistory() const {
  MutexLock lock(historyMu_);
  return masterHistory_;
}

void Conversation::appendMasterHistory(std::vector<llm::ChatMessage> msgs) {
  MutexLock lock(historyMu_);
  // Nothing is shrunk here; the budget is applied at the next beginRequest.
  for (auto& m : msgs) masterHistory_.push_back(std::move(m));
}

std::vector<llm::ChatMessage> Conversation::beginRequest(const std::string& systemPrompt,
                                                         const std::string& userMsg,
                                                         int64_t maxTokens) {
  MutexLock lock(historyMu_);
  if (masterHistory_.empty()) {
    masterHistory_.push_back(llm::NewMsg("system", systemPrompt));
  } else {
    // Slot 0 belongs to the system message, so beginRequest has to come before the first append,
    // or this would overwrite an ordinary message.
    masterHistory_[0] = llm::NewMsg("system", systemPrompt);
  }
  masterHistory_.push_back(llm::NewMsg("user", userMsg));
  // Compressed after the user's message is added, so that message is the newest and is kept. The
  // shrunk list is stored back, so dropped messages are gone for later requests too.
  masterHistory_ = compressMessages(std::move(masterHistory_), maxTokens);
  return masterHistory_;
}

}  // namespace orv::room
