// The one path of a room's model calls. Every call (master, members, the
// tool loop, challenges, document calls, memory updates, condensing) goes
// through Call, which reports the usage of the call, turns a failure into
// a log line and the room's failure notice, and keeps the spend of the
// running request against its limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "llm/types.h"

namespace orv::room {

class ModelCalls {
 public:
  // How the room hears of a call: its usage (agent name, usage) and the
  // failure of a request's call (agent name, what was called, the error;
  // ErrorCode::kLimit for a call refused by the limit).
  using UsageFunc = std::function<void(std::string_view agent, const llm::Usage& usage)>;
  using FailureFunc =
      std::function<void(std::string_view agent, std::string_view what, const Error& error)>;

  ModelCalls(std::string roomName, UsageFunc onUsage, FailureFunc onFailure);

  // Whether a call counts against the running request's limit: calls of
  // the request do, background work after it (memory) does not.
  enum class Spend { kRequest, kBackground };

  // One call of `agent`, known in the room as `name`, offering `tools`
  // (none: a plain chat) and streaming tokens to onToken (may be null).
  // `what` opens the log line of a failure ("master chat error", "master
  // file call error for plan.md"). A request call that would start with
  // the spend at or past the limit is refused with ErrorCode::kLimit and
  // reaches no model.
  Result<llm::StreamResult> Call(const Context& ctx, const agent::Agent& agent, std::string_view name,
                                 const std::vector<llm::ChatMessage>& msgs,
                                 const std::vector<llm::ToolDefinition>& tools,
                                 const llm::TokenCallback& onToken, std::string_view what,
                                 Spend spend = Spend::kRequest);
  // A plain chat through Call; the answer's text.
  Result<std::string> Chat(const Context& ctx, const agent::Agent& agent, std::string_view name,
                           const std::vector<llm::ChatMessage>& msgs,
                           const llm::TokenCallback& onToken, std::string_view what,
                           Spend spend = Spend::kRequest);

  // The spend of one request: BeginRequest resets it and sets the limit
  // (0 = none).
  void BeginRequest(int64_t limit);
  int64_t spent() const { return spent_.load(); }
  int64_t limit() const { return limit_.load(); }
  // True once the spend is at or past a set limit: nothing more may start.
  bool limitReached() const;

  // The server is going down: from now on calls are refused as cancelled,
  // and a request's call that the shutdown cancels after text arrived
  // returns that text as its answer, its agent noted for TakeInterrupted.
  void Shutdown() { shuttingDown_.store(true); }
  // The agents whose replies a shutdown cut off since the last call.
  std::vector<std::string> TakeInterrupted();

 private:
  const std::string roomName_;
  const UsageFunc onUsage_;
  const FailureFunc onFailure_;
  std::atomic<int64_t> spent_{0};
  std::atomic<int64_t> limit_{0};
  std::atomic<bool> shuttingDown_{false};
  Mutex interruptedMu_;
  std::vector<std::string> interrupted_ GUARDED_BY(interruptedMu_);
};

}  // namespace orv::room
