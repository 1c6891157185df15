// The provider tables: default base URL and default model per provider key.
// Built once on first use and never changed afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv::llm {

using ProviderTable = std::map<std::string, std::string, std::less<>>;

// Provider key → default base URL (each ends in "/v1").
const ProviderTable& Providers();
// Provider key → default model.
const ProviderTable& DefaultModels();

// The environment variables that hold model keys: the known providers' own
// (DEEPSEEK_API_KEY, MOONSHOT_API_KEY, OPENAI_API_KEY and the like) and every
// one that a model client was made with (NoteKeyVariable). Commands that a
// model writes get none of them.
std::vector<std::string> KeyVariables();
void NoteKeyVariable(std::string_view name);

// The provider used when a key is not in the tables, and the defaults of an
// agent or user that names none: provider, model and the variable of the key.
inline constexpr std::string_view kFallbackProvider = "deepseek";
inline constexpr std::string_view kFallbackModel = "deepseek-chat";
inline constexpr std::string_view kDefaultKeyEnv = "DEEPSEEK_API_KEY";

}  // namespace orv::llm
