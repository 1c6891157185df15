// The one path of a room's model calls. Every call (master, members, the
// tool loop, challenges, document calls, memory updates, condensing) goes
// through Call, which reports the usage of the call, turns a failure into
// a log line and the room's failure notice, and keeps the spend of the
// running request against its limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "llm/client.h"
#include "llm/types.h"
#include "room/types.h"

namespace orv::room {

class ModelCalls {
 public:
  // How the room hears of a call: its usage (agent name, usage) and the
  // failure of a request's call (agent name, what was called, the error;
  // ErrorCode::kLimit for a call refused by the limit).
  using UsageFunc = std::function<void(std::string_view agent, const llm::Usage& usage)>;
  using FailureFunc =
      std::function<void(std::string_view agent, std::string_view what, const Error& error)>;

  // How the calls speak to the room's clients: the reasoning of a call
  // (fragments, then the whole with its duration, which the room stores),
  // its retries and the notice of a cut-off reply.
  using EventFunc = std::function<void(Event)>;

  ModelCalls(std::string roomName, UsageFunc onUsage, FailureFunc onFailure,
             EventFunc onEvent = nullptr);

  // Whether a call counts against the running request's limit: calls of
  // the request do, background work after it (memory) does not.
  enum class Spend { kRequest, kBackground };

  // One call of `agent`, known in the room as `name`, offering `tools`
  // (none: a plain chat) and streaming tokens to onToken (may be null).
  // `what` opens the log line of a failure ("master chat error", "master
  // file call error for plan.md"). A request call that would start with
  // the spend at or past the limit is refused with ErrorCode::kLimit and
  // reaches no model.
  //
  // The answer never holds the model's reasoning: that goes to onEvent as
  // "agent_reasoning" events. A reply with reasoning and no answer is a
  // failed call ("模型只返回了思考过程，没有给出回答"). A request's reply that
  // was cut off (llm::StreamResult::interrupted) is returned as it is, and
  // its notice "<name> 的回复中断: <why>" waits for noticeCutOff, so that it
  // follows the reply's stored row; the next call of `name` sends a notice
  // still waiting first. A reply the service cut (finish_reason "length" or
  // "content_filter") is kept the same way, with the notice "<name>
  // 的回复被截断: 已达到输出长度上限" or "<name> 的回复被截断: 被内容过滤". A
  // refusal (only delta.refusal, no answer) is a failed call with the error
  // "模型拒绝回答: <text>": a request's call shows and stores it as an
  // "agent_message" of `name` with the role "refusal" (no failure notice).
  Result<llm::StreamResult> Call(const Context& ctx, const agent::Agent& agent,
                                 std::string_view name, const std::vector<llm::ChatMessage>& msgs,
                                 const std::vector<llm::ToolDefinition>& tools,
                                 const llm::TokenCallback& onToken, std::string_view what,
                                 Spend spend = Spend::kRequest);
  // A plain chat through Call; the answer's text.
  Result<std::string> Chat(const Context& ctx, const agent::Agent& agent, std::string_view name,
                           const std::vector<llm::ChatMessage>& msgs,
                           const llm::TokenCallback& onToken, std::string_view what,
                           Spend spend = Spend::kRequest);

  // Sends the notice of `name`'s cut-off reply, if one waits.
  void noticeCutOff(std::string_view name);
  // The notice of `name`'s cut-off reply that waits, or empty.
  std::string cutOffNotice(std::string_view name);

  // The spend of one request: BeginRequest resets it and sets the limit
  // (0 = none).
  void BeginRequest(int64_t limit);
  int64_t spent() const { return spent_.load(); }
  int64_t limit() const { return limit_.load(); }
  // True once the spend is at or past a set limit: nothing more may start.
  bool limitReached() const;

  // The server is going down: from now on calls are refused as cancelled,
  // and a request's call that the shutdown cancels after text arrived is a
  // cut-off reply (its text so far, the notice "<name> 的回复中断: 服务器正在关闭").
  void Shutdown() { shuttingDown_.store(true); }
  // Sends every cut-off notice still waiting (at the end of a request).
  void noticeAllCutOffs();

  // The text so far of each request call that a stop cancelled (name, text),
  // in the order they ended; taken once. For display only: the caller got
  // the cancellation and acted on nothing.
  std::vector<std::pair<std::string, std::string>> takeStopped();

 private:
  const std::string roomName_;
  const UsageFunc onUsage_;
  const FailureFunc onFailure_;
  const EventFunc onEvent_;
  Mutex cutMu_;
  // name → the notice of its cut-off reply
  std::map<std::string, std::string, std::less<>> cutOff_ GUARDED_BY(cutMu_);
  std::vector<std::pair<std::string, std::string>> stopped_ GUARDED_BY(cutMu_);
  std::atomic<int64_t> spent_{0};
  std::atomic<int64_t> limit_{0};
  std::atomic<bool> shuttingDown_{false};
};

}  // namespace orv::room
