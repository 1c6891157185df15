// The provider tables: default base URL and default model per provider key.
// Built once on first use and never changed afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orv::llm {

using ProviderTable = std::map<std::string, std::string, std::less<>>;

// Provider key → default base URL (each ends in "/v1").
const ProviderTable& Providers();
// Provider key → default model.
const ProviderTable& DefaultModels();

// The provider used when a key is not in the tables.
inline constexpr std::string_view kFallbackProvider = "deepseek";
inline constexpr std::string_view kFallbackModel = "deepseek-chat";

}  // namespace orv::llm
