#include "room/model_calls.h"

#include <utility>

#include "base/log.h"

namespace orv::room {

ModelCalls::ModelCalls(std::string roomName, UsageFunc onUsage, FailureFunc onFailure)
    : roomName_(std::move(roomName)),
      onUsage_(std::move(onUsage)),
      onFailure_(std::move(onFailure)) {}

void ModelCalls::BeginRequest(int64_t limit) {
  spent_.store(0);
  limit_.store(limit > 0 ? limit : 0);
}

bool ModelCalls::limitReached() const {
  int64_t limit = limit_.load();
  return limit > 0 && spent_.load() >= limit;
}

Result<llm::StreamResult> ModelCalls::Call(const Context& ctx, const agent::Agent& agent,
                                           std::string_view name,
                                           const std::vector<llm::ChatMessage>& msgs,
                                           const std::vector<llm::ToolDefinition>& tools,
                                           const llm::TokenCallback& onToken,
                                           std::string_view what, Spend spend) {
  if (spend == Spend::kRequest && limitReached()) {
    Error refused(Sprintf("token limit reached (%lld of %lld)", static_cast<long long>(spent()),
                          static_cast<long long>(limit())),
                  ErrorCode::kLimit);
    if (onFailure_) onFailure_(name, what, refused);
    return std::unexpected(std::move(refused));
  }
  if (shuttingDown_.load()) return std::unexpected(Context::CancelledError());
  // The text so far, kept for a reply that a shutdown cuts off.
  std::string sofar;
  const llm::TokenCallback tap = [&](std::string_view token) {
    sofar += token;
    if (onToken) onToken(token);
  };
  auto result = agent.ChatWithTools(ctx, msgs, tools, tap);
  if (!result && spend == Spend::kRequest && shuttingDown_.load() &&
      result.error().Is(ErrorCode::kCancelled) && !sofar.empty()) {
    {
      MutexLock lock(interruptedMu_);
      interrupted_.emplace_back(name);
    }
    result = llm::StreamResult{std::move(sofar), {}, {}};
  }
  if (!result) {
    Logf("[room %s] %s: %s", roomName_.c_str(), std::string(what).c_str(),
         result.error().message().c_str());
    // Background work (memory) fails quietly; a request's call is shown.
    if (spend == Spend::kRequest && onFailure_) onFailure_(name, what, result.error());
    return result;
  }
  if (spend == Spend::kRequest && result->usage.total_tokens > 0)
    spent_.fetch_add(result->usage.total_tokens);
  if (onUsage_) onUsage_(name, result->usage);
  return result;
}

std::vector<std::string> ModelCalls::TakeInterrupted() {
  MutexLock lock(interruptedMu_);
  return std::exchange(interrupted_, {});
}

Result<std::string> ModelCalls::Chat(const Context& ctx, const agent::Agent& agent,
                                     std::string_view name,
                                     const std::vector<llm::ChatMessage>& msgs,
                                     const llm::TokenCallback& onToken, std::string_view what,
                                     Spend spend) {
  auto r = ORV_TRY(Call(ctx, agent, name, msgs, {}, onToken, what, spend));
  return std::move(r.content);
}

}  // namespace orv::room
