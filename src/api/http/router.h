// A small path router: route groups under a prefix, ":name" parameters that
// take one path segment and "*name" parameters that take the rest of the path.
//
// Matching rules:
//  - the path is split at '/' first and each segment is percent-decoded
//    afterwards, so "%2F" inside a segment is a literal slash in the value
//    and never splits; an invalid escape ("%zz", a lone "%") stays literal;
//  - static segments win over ":param", ":param" over "*rest"; when the
//    preferred branch leads nowhere the next one is tried;
//  - ":param" needs a non-empty segment;
//  - "*rest" takes everything after its slash, slashes included, and may be
//    empty: "/files/*file" matches "/files/" (file = "") and "/files/a/b"
//    (file = "a/b"), but not "/files";
//  - trailing slashes are significant: "/rooms" does not match "/rooms/";
//  - a path that matches only with other methods reports method_mismatch.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.h"

namespace orv::http {

class Router {
 public:
  // Registers routes under a fixed path prefix.
  class Group {
   public:
    Group& Handle(std::string method, std::string pattern, Handler h);
    // A nested group: this group's prefix followed by `prefix`.
    Group Sub(std::string prefix);
    const std::string& prefix() const { return prefix_; }

   private:
    friend class Router;
    Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    Router* router_;
    std::string prefix_;
  };

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Group Root();
  Group Prefix(std::string prefix);  // e.g. Prefix("/api")

  // Registers `h` for `method` and `pattern` ("/rooms/:id/files/*file"). A
  // second registration of the same method and pattern replaces the first.
  void Handle(std::string method, std::string pattern, Handler h);

  // Paths equal to `prefix` or below it ("/api", "/api/x") that match no
  // route are answered 404 {"message":"Not Found"} by the server instead of
  // falling through to the static files.
  void NotFoundPrefix(std::string prefix);
  bool UnderNotFoundPrefix(std::string_view path) const;

  struct Match {
    const Handler* handler = nullptr;  // null when nothing matched
    std::map<std::string, std::string> params;
    bool method_mismatch = false;  // the path matches, but only for other methods
  };
  // `path` is the raw (still percent-encoded) path without the query.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<std::string> not_found_prefixes_;
};

}  // namespace orv::http
