// The user's price table: what each model costs, per million tokens of
// input, of output and (where the service reports them) of cached input, in
// one currency. Kept in <users>/default/PRICES.json beside the profile; the
// client shows costs from it. A missing file is an empty table.
//   {"currency": "¥", "models": [{"model": "deepseek-chat", "input": 2,
//    "output": 8, "cached_input": 0.5}]}
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::user {

inline constexpr char kPricesFile[] = "PRICES.json";
inline constexpr size_t kMaxPricedModels = 500;

struct ModelPrice {
  std::string Model;
  double Input = 0;                   // per million input tokens
  double Output = 0;                  // per million output tokens
  std::optional<double> CachedInput;  // per million cached input tokens
};

struct PriceTable {
  std::string Currency;
  std::vector<ModelPrice> Models;  // one entry per model, in the order given
};

// Reads a table from its JSON form; kInvalid with a sentence naming the
// fault (a price that is not a number from 0 to 1 000 000, a model named
// twice, ...).
Result<PriceTable> PricesFromJson(const OrderedJson& j);
OrderedJson PricesToJson(const PriceTable& t);

// The table in `userDir` (an empty one when the file is missing).
Result<PriceTable> LoadPrices(const std::filesystem::path& userDir);
// Replaces the file (written whole or not at all).
Status SavePrices(const std::filesystem::path& userDir, const PriceTable& t);

}  // namespace orv::user
