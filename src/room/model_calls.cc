#include "room/model_calls.h"

#include "base/log.h"
#include "trace/span.h"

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
  trace::Span span("model", tools.empty() ? "chat" : "chat+tools", name);
  span.Set("model", agent.config().Model);
  span.Set("call", what);
  if (spend == Spend::kRequest && limitReached()) {
    Error refused(Sprintf("token limit reached (%lld of %lld)", static_cast<long long>(spent()),
                          static_cast<long long>(limit())),
                  ErrorCode::kLimit);
    if (onFailure_) onFailure_(name, what, refused);
    span.SetStatus("limit", refused.message());
    return std::unexpected(std::move(refused));
  }
  // The time to the first token, measured only while a timeline records.
  int64_t firstToken = 0;
  llm::TokenCallback timed = onToken;
  if (span.active()) {
    const int64_t started = trace::NowMs();
    timed = [&, started](std::string_view t) {
      if (!firstToken) firstToken = trace::NowMs() - started + 1;
      if (onToken) onToken(t);
    };
  }
  auto result = agent.ChatWithTools(ctx, msgs, tools, timed);
  if (firstToken) span.Set("first_token_ms", firstToken - 1);
  if (!result) {
    span.SetStatus(ctx.Cancelled() ? "stopped" : "failed", result.error().message());
    Logf("[room %s] %s: %s", roomName_.c_str(), std::string(what).c_str(),
         result.error().message().c_str());
    // Background work (memory) fails quietly; a request's call is shown.
    if (spend == Spend::kRequest && onFailure_) onFailure_(name, what, result.error());
    return result;
  }
  span.Set("prompt_tokens", result->usage.prompt_tokens);
  span.Set("completion_tokens", result->usage.completion_tokens);
  if (!result->tool_calls.empty()) span.Set("tool_calls", static_cast<int64_t>(result->tool_calls.size()));
  if (spend == Spend::kRequest && result->usage.total_tokens > 0)
    spent_.fetch_add(result->usage.total_tokens);
  if (onUsage_) onUsage_(name, result->usage);
  return result;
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
