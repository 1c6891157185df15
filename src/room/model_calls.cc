#include "room/model_calls.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "trace/span.h"

namespace orv::room {
namespace {

constexpr std::string_view kShutdownReason = "服务器正在关闭";
constexpr std::string_view kReasoningOnly = "模型只返回了思考过程，没有给出回答";
constexpr std::string_view kRefusalPrefix = "模型拒绝回答: ";

// The notice after a reply that the service cut (its finish_reason), or
// empty when it ended normally.
std::string TruncationNotice(std::string_view name, std::string_view finishReason) {
  if (finishReason == "length") return std::string(name) + " 的回复被截断: 已达到输出长度上限";
  if (finishReason == "content_filter") return std::string(name) + " 的回复被截断: 被内容过滤";
  return {};
}

// The reasoning of one call as its clients see it: fragments while it
// streams, then, at the first fragment of the answer or at the end of the
// call, the whole text with the time it took.
class LiveReasoning {
 public:
  // `emit` null or empty: nothing is sent.
  LiveReasoning(const ModelCalls::EventFunc* emit, std::string_view name)
      : emit_(emit != nullptr && *emit ? emit : nullptr), name_(name) {}
  ~LiveReasoning() { Close(); }

  void Fragment(std::string_view text) {
    if (closed_ || emit_ == nullptr) return;
    if (text_.empty()) start_ = std::chrono::steady_clock::now();
    text_.append(text);
    Event e;
    e.Type = event::kReasoning;
    e.Agent = name_;
    e.Content = text;
    e.Streaming = true;
    (*emit_)(std::move(e));
  }
  void Close() {
    if (closed_ || text_.empty() || emit_ == nullptr) return;
    closed_ = true;
    Event e;
    e.Type = event::kReasoning;
    e.Agent = name_;
    e.Content = std::move(text_);
    e.DurationMs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start_)
                                            .count());
    (*emit_)(std::move(e));
  }

 private:
  const ModelCalls::EventFunc* emit_;
  std::string name_;
  std::string text_;
  std::chrono::steady_clock::time_point start_;
  bool closed_ = false;
};

// The call as a timeline names it: `what` without its log line's " error"
// ("master chat error" → "master chat", "master file call error for a.md"
// → "master file call for a.md").
std::string CallName(std::string_view what) {
  std::string name(what);
  if (size_t at = name.find(" error"); at != std::string::npos) name.erase(at, 6);
  return name;
}

}  // namespace

ModelCalls::ModelCalls(std::string roomName, UsageFunc onUsage, FailureFunc onFailure,
                       EventFunc onEvent)
    : roomName_(std::move(roomName)),
      onUsage_(std::move(onUsage)),
      onFailure_(std::move(onFailure)),
      onEvent_(std::move(onEvent)) {}

void ModelCalls::BeginRequest(int64_t limit) {
  spent_.store(0);
  // Zero stands for no limit, and negative values are folded into it.
  limit_.store(limit > 0 ? limit : 0);
}

bool ModelCalls::limitReached() const {
  int64_t limit = limit_.load();
  return limit > 0 && spent_.load() >= limit;
}

void ModelCalls::noticeCutOff(std::string_view name) {
  std::string notice;
  {
    MutexLock lock(cutMu_);
    auto it = cutOff_.find(name);
    if (it == cutOff_.end()) return;
    notice = std::move(it->second);
    cutOff_.erase(it);
  }
  if (onEvent_) onEvent_(AgentMessage("system", "error", std::move(notice)));
}

std::string ModelCalls::cutOffNotice(std::string_view name) {
  MutexLock lock(cutMu_);
  auto it = cutOff_.find(name);
  return it == cutOff_.end() ? std::string() : it->second;
}

Result<llm::StreamResult> ModelCalls::Call(const Context& ctx, const agent::Agent& agent,
                                           std::string_view name,
                                           const std::vector<llm::ChatMessage>& msgs,
                                           const std::vector<llm::ToolDefinition>& tools,
                                           const llm::TokenCallback& onToken, std::string_view what,
                                           Spend spend) {
  trace::Span span("model", tools.empty() ? "chat" : "chat+tools", name);
  span.Set("model", agent.config().Model);
  span.Set("call", CallName(what));
  if (spend == Spend::kRequest) noticeCutOff(name);
  if (spend == Spend::kRequest && limitReached()) {
    Error refused(Sprintf("token limit reached (%lld of %lld)", static_cast<long long>(spent()),
                          static_cast<long long>(limit())),
                  ErrorCode::kLimit);
    if (onFailure_) onFailure_(name, what, refused);
    span.SetStatus("limit", refused.message());
    return std::unexpected(std::move(refused));
  }
  if (shuttingDown_.load()) return std::unexpected(Context::CancelledError());
  // Background work (memory) is neither shown nor retried aloud.
  const bool shown = spend == Spend::kRequest;
  LiveReasoning reasoning(shown ? &onEvent_ : nullptr, name);
  // The time to the first token, measured only while a timeline records.
  const int64_t started = span.active() ? trace::NowMs() : 0;
  int64_t firstToken = 0;
  llm::StreamCallbacks cb;
  // The text so far, kept for a reply that a shutdown cuts off.
  std::string sofar;
  cb.on_token = [&](std::string_view fragment) {
    if (started && !firstToken) firstToken = trace::NowMs() - started + 1;
    reasoning.Close();
    sofar += fragment;
    if (onToken) onToken(fragment);
  };
  cb.on_reasoning = [&](std::string_view fragment) { reasoning.Fragment(fragment); };
  if (shown && onEvent_) {
    cb.on_retry = [&](const llm::RetryNotice& n) {
      Event e;
      e.Type = event::kModelRetry;
      e.Agent = name;
      e.Content = n.reason;
      e.Retry = n.retry;
      e.MaxRetries = n.max_retries;
      onEvent_(std::move(e));
    };
  }
  auto result = agent.ChatWithTools(ctx, msgs, tools, cb);
  reasoning.Close();
  // A request's reply that a shutdown cancelled is a cut-off reply: its text
  // so far is the answer, and the notice names the shutdown.
  if (!result && shown && shuttingDown_.load() && result.error().Is(ErrorCode::kCancelled) &&
      !sofar.empty()) {
    llm::StreamResult cut;
    cut.content = std::move(sofar);
    cut.interrupted = std::string(kShutdownReason);
    result = std::move(cut);
  }
  // A request's reply that the user stopped: its text so far is kept for
  // display (takeStopped); the call still fails as cancelled.
  if (!result && shown && !shuttingDown_.load() && result.error().Is(ErrorCode::kCancelled) &&
      !Trim(sofar).empty()) {
    MutexLock lock(cutMu_);
    stopped_.emplace_back(std::string(name), std::move(sofar));
  }
  if (firstToken) span.Set("first_token_ms", firstToken - 1);
  if (!result) {
    span.SetStatus(ctx.Cancelled() ? "stopped" : "failed", result.error().message());
    Logf("[room %s] %s: %s", roomName_.c_str(), std::string(what).c_str(),
         result.error().message().c_str());
    // Background work (memory) fails quietly; a request's call is shown,
    // and the request failed unless it was stopped.
    if (spend == Spend::kRequest && !result.error().Is(ErrorCode::kCancelled))
      trace::NoteRequestFailed(result.error().message());
    if (spend == Spend::kRequest && onFailure_) onFailure_(name, what, result.error());
    return result;
  }
  span.Set("prompt_tokens", result->usage.prompt_tokens);
  span.Set("completion_tokens", result->usage.completion_tokens);
  if (!result->tool_calls.empty())
    span.Set("tool_calls", static_cast<int64_t>(result->tool_calls.size()));
  if (spend == Spend::kRequest && result->usage.total_tokens > 0)
    spent_.fetch_add(result->usage.total_tokens);
  if (onUsage_) onUsage_(name, result->usage);
  if (result->content.empty() && result->tool_calls.empty() && !result->reasoning.empty()) {
    Error empty{std::string(kReasoningOnly)};
    span.Fail(empty.message());
    Logf("[room %s] %s: %s", roomName_.c_str(), std::string(what).c_str(), empty.message().c_str());
    if (spend == Spend::kRequest) trace::NoteRequestFailed(empty.message());
    if (spend == Spend::kRequest && onFailure_) onFailure_(name, what, empty);
    return std::unexpected(std::move(empty));
  }
  if (result->content.empty() && result->tool_calls.empty() && !result->refusal.empty()) {
    // A refusal is the agent's reply, shown and stored as such, but no
    // answer: the caller routes nothing.
    Error refused{std::string(kRefusalPrefix) + result->refusal};
    span.Fail(refused.message());
    Logf("[room %s] %s: %s", roomName_.c_str(), std::string(what).c_str(),
         refused.message().c_str());
    if (shown && onEvent_) onEvent_(AgentMessage(std::string(name), "refusal", refused.message()));
    return std::unexpected(std::move(refused));
  }
  std::string notice;
  if (!result->interrupted.empty()) {
    Logf("[room %s] %s: reply of %s cut off: %s", roomName_.c_str(), std::string(what).c_str(),
         std::string(name).c_str(), result->interrupted.c_str());
    notice = std::string(name) + " 的回复中断: " + result->interrupted;
  } else if (notice = TruncationNotice(name, result->finish_reason); !notice.empty()) {
    Logf("[room %s] %s: reply of %s cut by the service: %s", roomName_.c_str(),
         std::string(what).c_str(), std::string(name).c_str(), result->finish_reason.c_str());
  }
  if (!notice.empty() && spend == Spend::kRequest) {
    MutexLock lock(cutMu_);
    cutOff_[std::string(name)] = std::move(notice);
  }
  return result;
}

void ModelCalls::noticeAllCutOffs() {
  std::vector<std::string> names;
  {
    MutexLock lock(cutMu_);
    for (const auto& [name, why] : cutOff_) names.push_back(name);
  }
  for (const auto& name : names) noticeCutOff(name);
}

std::vector<std::pair<std::string, std::string>> ModelCalls::takeStopped() {
  MutexLock lock(cutMu_);
  return std::exchange(stopped_, {});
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
