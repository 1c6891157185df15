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

class Client {
 public:
  // Resolves base URL, model and key (see client.cc); never fails.
  static Result<Client> New(std::string_view provider, std::string_view model,
                            std::string_view base_url, std::string_view api_key_env);

  // One streamed call. Opening failures come back as "llm stream: <cause>";
  // cancellation of `ctx` (before or during the stream) as an error with
  // ErrorCode::kCancelled; other receive failures end the call with what came
  // so far and no error.
  Result<StreamResult> StreamWithTools(const Context& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<ToolDefinition>& tools,
                                       const TokenCallback& on_token) const;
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
};

}  // namespace orv::llm
