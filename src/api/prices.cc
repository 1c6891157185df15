// GET and PUT /user/prices: the user's price table (user/prices.h), which
// the client turns token counts into costs with.
#include "user/prices.h"

#include "api/rest.h"
#include "api/routes.h"
#include "api/server.h"
#include "user/user.h"

namespace orv::api {
namespace {

http::Response getPrices(Server& s) {
  const auto& u = s.User();
  if (!u) return ErrorResponse(404, "user not found");
  // The table is loaded again on each request; nothing is cached here, so a GET after a PUT reads
  // what was saved.
  auto t = user::LoadPrices(u->Dir());
  if (!t) return ErrorResponse(500, t.error().message());
  return JsonResponse(200, user::PricesToJson(*t));
}

http::Response putPrices(Server& s, const http::Request& req) {
  const auto& u = s.User();
  if (!u) return ErrorResponse(404, "user not found");
  auto bound = BindJson(req);
  // BindJson's error is already a complete response and is passed on unchanged.
  if (!bound) return std::move(bound).error();
  // The whole table is parsed before anything is saved: a body that PricesFromJson rejects gets
  // 400 and leaves the stored prices alone, while a failed save gets 500.
  auto t = user::PricesFromJson(*bound);
  if (!t) return ErrorResponse(400, t.error().message());
  if (auto st = user::SavePrices(u->Dir(), *t); !st)
    return ErrorResponse(500, st.error().message());
  // Answers with the parsed table, not the raw body, so the client sees the prices in the same
  // form as GET gives them.
  return JsonResponse(200, user::PricesToJson(*t));
}

}  // namespace

void RegisterPriceRoutes(Server& s, const AddRoute& add) {
  add("GET", "/user/prices", [&s](const http::Request&) { return getPrices(s); });
  add("PUT", "/user/prices", [&s](const http::Request& req) { return putPrices(s, req); });
}

}  // namespace orv::api
