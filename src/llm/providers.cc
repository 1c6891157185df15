/*
 * Serves lookups from two heap-allocated maps that are never deleted, so the returned references
 * stay valid even while static objects are destroyed at exit; concurrent first calls still build
 * each map once.
 */
#include "llm/providers.h"

namespace orv::llm {

const ProviderTable& Providers() {
  static const ProviderTable* table = new ProviderTable{
      {"deepseek", "https://api.deepseek.com/v1"},
      {"kimi", "https://api.moonshot.cn/v1"},
      {"ollama", "http://localhost:11434/v1"},
      {"openai", "https://api.openai.com/v1"},
  };
  return *table;
}

const ProviderTable& DefaultModels() {
  static const ProviderTable* table = new ProviderTable{
      {"deepseek", "deepseek-chat"},
      {"kimi", "moonshot-v1-8k"},
      {"ollama", "qwen2.5"},
      {"openai", "gpt-4o"},
  };
  return *table;
}

}  // namespace orv::llm
