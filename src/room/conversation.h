// The conversation state of a room: the master's conversation kept across
// requests, each member's last conversation and document, the member the
// user talks to directly, and the mode. Safe to use from any thread; each
// operation takes its lock only for the assignment or the copy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "llm/types.h"

namespace orv::room {

class Conversation {
 public:
  // "plan" (the default) or "build".
  std::string mode() const EXCLUDES(mu_);
  void setMode(std::string mode) EXCLUDES(mu_);

  std::vector<llm::ChatMessage> memberConvo(const std::string& name) const EXCLUDES(mu_);
  void setMemberConvo(const std::string& name, std::vector<llm::ChatMessage> msgs) EXCLUDES(mu_);
  void appendMemberConvo(const std::string& name, llm::ChatMessage msg) EXCLUDES(mu_);
  std::optional<std::string> memberArtifact(const std::string& name) const EXCLUDES(mu_);
  void setMemberArtifact(const std::string& name, std::string file) EXCLUDES(mu_);
  std::string lastActiveMember() const EXCLUDES(mu_);
  void setLastActiveMember(std::string name) EXCLUDES(mu_);

  // A copy of the master conversation.
  std::vector<llm::ChatMessage> masterHistory() const EXCLUDES(historyMu_);
  void appendMasterHistory(std::vector<llm::ChatMessage> msgs) EXCLUDES(historyMu_);
  // Opens a request: the system message replaced (or put first), the user's
  // message appended, the whole shrunk to `maxTokens`; returns the copy the
  // request works on.
  std::vector<llm::ChatMessage> beginRequest(const std::string& systemPrompt,
                                             const std::string& userMsg, int64_t maxTokens)
      EXCLUDES(historyMu_);

 private:
  mutable Mutex mu_;
  std::string mode_ GUARDED_BY(mu_) = "plan";
  std::map<std::string, std::vector<llm::ChatMessage>> memberConvos_ GUARDED_BY(mu_);
  std::map<std::string, std::string> memberArtifacts_ GUARDED_BY(mu_);
  std::string lastActiveMember_ GUARDED_BY(mu_);

  mutable Mutex historyMu_;
  std::vector<llm::ChatMessage> masterHistory_ GUARDED_BY(historyMu_);
};

}  // namespace orv::room
