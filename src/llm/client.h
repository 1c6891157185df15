// The streaming chat-completions client of one agent. Immutable after
// construction: one client may serve several calls at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/types.h"

namespace orv::llm {

// Called with each non-empty content fragment, on the calling thread, in
// stream order.
using TokenCallback = std::function<void(std::string_view fragment)>;

// One retry of a failed request, reported before its back-off.
struct RetryNotice {
  int retry = 0;        // 1 for the first retry
  int max_retries = 0;  // LLM_MAX_RETRIES
  std::string reason;   // the failure of the try before ("status 429: …")
  double delay_seconds = 0;
};

// What a call reports while it runs, all on the calling thread. Any may be
// null.
struct StreamCallbacks {
  TokenCallback on_token;      // answer fragments
  TokenCallback on_reasoning;  // reasoning fragments
  std::function<void(const RetryNotice&)> on_retry;
};

// The time limits and retries of every call, from the environment:
// LLM_MAX_RETRIES (default 2), LLM_CONNECT_TIMEOUT (seconds, default 30),
// LLM_IDLE_TIMEOUT (seconds, default 300). A value that is not a number
// >= 0 (> 0 for the timeouts) keeps the default. LLM_CA_FILE: a PEM file of
// the certificate authorities to trust for the services instead of the
// system's (a private CA); unset or empty: the system's.
struct CallLimits {
  int max_retries = 2;
  double connect_timeout_seconds = 30;
  double idle_timeout_seconds = 300;
  std::string ca_file;
  static CallLimits FromEnv();
};

class Client {
 public:
  // Resolves base URL, model and key (see client.cc).
  static Client New(std::string_view provider, std::string_view model, std::string_view base_url,
                    std::string_view api_key_env);

  // One streamed call. Opening failures come back as "llm stream: <cause>";
  // cancellation of `ctx` (before or during the stream, or during a
  // back-off) as an error with ErrorCode::kCancelled; other receive failures
  // end the call with what came so far and no error, `interrupted` telling
  // why.
  //
  // Before any byte of a successful answer, a try that fails with 408, 409,
  // 429, 500, 502, 503 or 504, a connection failure or silence (no byte for
  // the idle limit) is tried again, up to max_retries times, after an
  // exponential back-off with jitter (0.5 s doubling, at most 8 s) or the
  // answer's Retry-After (at most 60 s); the last failure then says how many
  // tries were made. Silence after the status: the error "模型 N 秒无响应"
  // when no answer had come yet, a cut-off reply otherwise.
  Result<StreamResult> StreamWithTools(const Context& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<ToolDefinition>& tools,
                                       const StreamCallbacks& callbacks) const;
  Result<StreamResult> StreamWithTools(const Context& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<ToolDefinition>& tools,
                                       const TokenCallback& on_token) const {
    return StreamWithTools(ctx, msgs, tools, StreamCallbacks{on_token, nullptr, nullptr});
  }
  Result<StreamResult> Stream(const Context& ctx, const std::vector<ChatMessage>& msgs,
                              const TokenCallback& on_token) const {
    return StreamWithTools(ctx, msgs, {}, on_token);
  }

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

 private:
  Client() = default;
  std::string base_url_;  // ends in /v1; "/chat/completions" is appended
  std::string model_;
  std::string api_key_;  // never logged
  CallLimits limits_;
};

}  // namespace orv::llm
