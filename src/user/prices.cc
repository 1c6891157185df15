/*
 * Converts the price table between PRICES.json, JSON and PriceTable, checking it on the way in.
 * Both LoadPrices and direct callers of PricesFromJson pass the same checks, and the first bad
 * entry rejects the whole table. SavePrices writes the form that PricesFromJson reads back.
 */
#include "user/prices.h"

#include <cmath>
#include <set>

#include "base/fs.h"

namespace orv::user {
namespace {

constexpr double kMaxPrice = 1'000'000;
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxCurrencyBytes = 16;
// 1 << 20 is 1 MiB.
constexpr uint64_t kMaxFileBytes = 1 << 20;

Result<double> price(const OrderedJson& entry, const char* key, const std::string& model) {
  auto it = entry.find(key);
  // The type is tested before get<double>(), which would throw on a string. Both 0 and kMaxPrice
  // are allowed.
  if (it == entry.end() || !it->is_number() || !std::isfinite(it->get<double>()) ||
      it->get<double>() < 0 || it->get<double>() > kMaxPrice)
    return Fail("price " + std::string(key) + " of " + model +
                    " must be a number from 0 to 1000000 (per million tokens)",
                ErrorCode::kInvalid);
  return it->get<double>();
}

}  // namespace

Result<PriceTable> PricesFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("prices must be an object", ErrorCode::kInvalid);
  PriceTable t;
  if (auto c = j.find("currency"); c != j.end() && !c->is_null()) {
    // The limit counts bytes, not characters: "¥" takes two in UTF-8.
    if (!c->is_string() || c->get<std::string>().size() > kMaxCurrencyBytes)
      return Fail("currency must be a short text", ErrorCode::kInvalid);
    t.Currency = c->get<std::string>();
  }
  auto models = j.find("models");
  // A missing or null list is no error; the table then holds just the currency.
  if (models == j.end() || models->is_null()) return t;
  if (!models->is_array()) return Fail("models must be a list", ErrorCode::kInvalid);
  if (models->size() > kMaxPricedModels)
    return Fail("at most 500 models have a price", ErrorCode::kInvalid);
  std::set<std::string> seen;
  for (const auto& e : *models) {
    auto name = e.is_object() ? e.find("model") : e.end();
    if (!e.is_object() || name == e.end() || !name->is_string() ||
        name->get<std::string>().empty() || name->get<std::string>().size() > kMaxNameBytes)
      return Fail("each price needs a model name", ErrorCode::kInvalid);
    ModelPrice p;
    p.Model = name->get<std::string>();
    // insert reports false for a name already present. Names are compared exactly, so a different
    // case makes a different model.
    if (!seen.insert(p.Model).second)
      return Fail("model " + p.Model + " has two prices", ErrorCode::kInvalid);
    p.Input = ORV_TRY(price(e, "input", p.Model));
    p.Output = ORV_TRY(price(e, "output", p.Model));
    // Missing or null leaves CachedInput unset, which is not the same as 0, a price of nothing.
    if (auto c = e.find("cached_input"); c != e.end() && !c->is_null())
      p.CachedInput = ORV_TRY(price(e, "cached_input", p.Model));
    t.Models.push_back(std::move(p));
  }
  return t;
}

OrderedJson PricesToJson(const PriceTable& t) {
  OrderedJson j;
  j["currency"] = t.Currency;
  j["models"] = OrderedJson::array();
  for (const auto& p : t.Models) {
    OrderedJson e;
    e["model"] = p.Model;
    e["input"] = p.Input;
    e["output"] = p.Output;
    // An unset price is left out rather than written as 0, so the difference survives saving and
    // loading.
    if (p.CachedInput) e["cached_input"] = *p.CachedInput;
    j["models"].push_back(std::move(e));
  }
  return j;
}

Result<PriceTable> LoadPrices(const std::filesystem::path& userDir) {
  const auto path = userDir / kPricesFile;
  // Just a missing file gives an empty table; one that is too large, malformed or has bad prices
  // is an error.
  if (!Exists(path)) return PriceTable{};
  auto text = ORV_TRY_CTX(ReadFileLimited(path, kMaxFileBytes), "read PRICES.json");
  auto j = ORV_TRY_CTX(ParseOrderedJson(text, 16), "parse PRICES.json");
  return ORV_TRY_CTX(PricesFromJson(j), "PRICES.json");
}

// The limits are not checked here, so t must already meet those of PricesFromJson, or LoadPrices
// will refuse the file.
Status SavePrices(const std::filesystem::path& userDir, const PriceTable& t) {
  ORV_TRY(MakeDirs(userDir));
  return WriteFile(userDir / kPricesFile, DumpJson(PricesToJson(t)) + "\n");
}

}  // namespace orv::user
