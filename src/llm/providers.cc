/*
 * Hands out two fixed provider tables and collects the names of key variables in one process-wide
 * set under a mutex. KeyVariables returns a fresh vector: the built-in names, then whatever
 * NoteKeyVariable has added so far.
 */
#include "llm/providers.h"

#include <set>

#include "base/mutex.h"

namespace orv::llm {

// The table is never deleted, so the reference stays valid even while other statics are destroyed
// at exit.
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

namespace {

// The key variables that model clients were made with.
struct NotedKeys {
  Mutex mu;
  std::set<std::string, std::less<>> names GUARDED_BY(mu);
};

NotedKeys& noted() {
  static NotedKeys* n = new NotedKeys();
  return *n;
}

}  // namespace

void NoteKeyVariable(std::string_view name) {
  MutexLock lock(noted().mu);
  // The transparent comparator looks the view up directly; a string is built only for a new name.
  if (!noted().names.contains(name)) noted().names.emplace(name);
}

std::vector<std::string> KeyVariables() {
  std::vector<std::string> out = {"DEEPSEEK_API_KEY", "MOONSHOT_API_KEY", "KIMI_API_KEY",
                                  "OPENAI_API_KEY", "OLLAMA_API_KEY"};
  MutexLock lock(noted().mu);
  out.insert(out.end(), noted().names.begin(), noted().names.end());
  return out;
}

}  // namespace orv::llm
