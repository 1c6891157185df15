// The conversation budget: the token estimate and the compression of a
// conversation to the budget.
#include "room/conversation_budget.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "trace/span.h"

namespace orv::room {
namespace {

constexpr int64_t kCompressReserve = 2000;  // tokens kept free beside the system prompt

constexpr const char* kCutNote =
    "\n\n[系统提示] 这条消息超出上下文长度限制，中间 %zu 个字符已省略。\n\n";

// `text` cut to `budget` characters (at least kCompressReserve): its head
// and tail, and between them the note of how much was left out.
std::string cutToBudget(std::string_view text, int64_t budget) {
  size_t total = CountChars(text);
  size_t room = static_cast<size_t>(std::max(budget, kCompressReserve));
  // The note's length depends on the number it shows; a first guess with the
  // whole length is never shorter than the final note.
  size_t noteChars = CountChars(Sprintf(kCutNote, total));
  size_t keep = room > noteChars ? room - noteChars : 0;
  if (keep >= total) return std::string(text);
  size_t head = keep - keep / 2;
  size_t tail = keep / 2;
  std::string out(TruncateChars(text, head));
  out.append(Sprintf(kCutNote, total - keep));
  out.append(text.substr(TruncateChars(text, total - tail).size()));
  return out;
}

}  // namespace

int64_t estimateTokens(const std::vector<llm::ChatMessage>& msgs) {
  int64_t total = 0;
  for (const auto& m : msgs) total += static_cast<int64_t>(CountChars(m.content));
  return total;
}

std::vector<llm::ChatMessage> compressMessages(std::vector<llm::ChatMessage> msgs,
                                               int64_t maxTokens) {
  if (msgs.size() <= 3) return msgs;
  int64_t estimate = estimateTokens(msgs);
  if (estimate <= maxTokens) return msgs;
  trace::Span span("condense", "context");
  span.Set("estimate", estimate);
  Logf("[context] 当前 %lld tokens (估算), 超过 %lld 限制, 压缩历史",
       static_cast<long long>(estimate), static_cast<long long>(maxTokens));

  int64_t budget =
      maxTokens - static_cast<int64_t>(CountChars(msgs.front().content)) - kCompressReserve;
  // Walk back from the newest message; the first one that does not fit ends
  // the retained suffix.
  size_t start = msgs.size();
  int64_t sum = 0;
  while (start > 1) {
    int64_t chars = static_cast<int64_t>(CountChars(msgs[start - 1].content));
    if (sum + chars > budget) break;
    sum += chars;
    --start;
  }
  // The newest message always reaches the model: when it alone is over the
  // budget it is kept, cut to the budget with its head and tail.
  if (start == msgs.size()) {
    --start;
    msgs.back().content = cutToBudget(msgs.back().content, budget);
  }
  size_t kept = msgs.size() - start;
  size_t dropped = msgs.size() - kept - 1;
  if (dropped == 0) return msgs;

  std::vector<llm::ChatMessage> out;
  out.reserve(kept + 2);
  out.push_back(std::move(msgs.front()));
  out.push_back(
      llm::NewMsg("user", Sprintf("[系统提示] 之前有 %zu 条对话消息因上下文长度限制已被压缩。"
                                  "请基于当前可见的消息继续工作。",
                                  dropped)));
  for (size_t i = start; i < msgs.size(); ++i) out.push_back(std::move(msgs[i]));
  Logf("[context] 压缩完成: 保留 %zu 条, 丢弃 %zu 条, 估算 %lld tokens", kept, dropped,
       static_cast<long long>(estimateTokens(out)));
  return out;
}

}  // namespace orv::room
