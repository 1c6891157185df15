// The conversation budget of the master and members: the token estimate and
// the compression of a conversation to the budget (conversation_budget.cc).
#pragma once

#include <cstdint>
#include <vector>

#include "llm/types.h"

namespace orv::room {

// Characters (code points) of all message contents; one per token.
int64_t estimateTokens(const std::vector<llm::ChatMessage>& msgs);

// The token budget of a conversation with the master or a member.
inline constexpr int64_t kMasterTokenBudget = 120000;

// Keeps the system message and the newest messages that fit the budget,
// with a notice of how many were dropped. The newest message is always kept:
// when it alone is over the budget, its head and tail are kept with a note
// of how many characters were left out between them.
std::vector<llm::ChatMessage> compressMessages(std::vector<llm::ChatMessage> msgs,
                                               int64_t maxTokens);

}  // namespace orv::room
