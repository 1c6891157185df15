/*
 * Stores routes in a tree with one level per path segment and finds the handler for a method and
 * path. Handle splits a pattern and creates the nodes it needs; Find splits and decodes a request
 * path, then lets Node::Walk backtrack through the tree with a Search that collects parameter
 * values. Names live with the route and values with the search, paired by position at the end. A
 * returned Match points into the tree, so the router must outlive it.
 */
#include "api/http/router.h"

#include "base/log.h"

namespace orv::http {
namespace {

// A registered handler with the names of its parameters in path order.
struct Route {
  std::vector<std::string> param_names;
  Handler handler;
};

// "/a/b/" → ["a", "b", ""]; "/" and "" → [""]. Every path has at least one
// segment, so "/*rest" can match "/".
std::vector<std::string_view> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segs;
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// State of one lookup, shared by every level of the walk. segs refers to the caller's vector, and
// mismatch may be set by a branch that fails before another succeeds, so it counts only when
// nothing is found.
struct Search {
  std::string_view method;
  const std::vector<std::string>& segs;
  std::vector<std::string> values;
  const Route* found = nullptr;
  bool mismatch = false;

  // Takes `route` from `routes` when it has the method; notes a mismatch
  // otherwise.
  bool Take(const std::map<std::string, Route, std::less<>>& routes) {
    if (routes.empty()) return false;
    auto it = routes.find(method);
    if (it == routes.end()) {
      mismatch = true;
      return false;
    }
    found = &it->second;
    return true;
  }
};

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One child for all parameter names at this level: "/rooms/:id" and "/rooms/:name/files" share
  // it, since each route keeps its own names.
  std::unique_ptr<Node> param;
  std::map<std::string, Route, std::less<>> handlers;  // method → route ending here
  std::map<std::string, Route, std::less<>> rest;      // method → "*name" route at this position

  // Depth-first in precedence order: static, then :param, then *rest.
  bool Walk(size_t i, Search& s) const;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router::Group& Router::Group::Handle(std::string method, std::string pattern, Handler h) {
  // Joined without adding a slash, so the pattern has to bring its own.
  router_->Handle(std::move(method), prefix_ + pattern, std::move(h));
  return *this;
}

Router::Group Router::Group::Sub(std::string prefix) { return Group(router_, prefix_ + prefix); }

// The group keeps a pointer to this router, so it must not be used after the router is moved from
// or destroyed.
Router::Group Router::Root() { return Group(this, ""); }
Router::Group Router::Prefix(std::string prefix) { return Group(this, std::move(prefix)); }

void Router::Handle(std::string method, std::string pattern, Handler h) {
  Route route;
  route.handler = std::move(h);
  Node* node = root_.get();
  std::vector<std::string_view> segs = SplitPath(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) Fatalf("http: %s: \"*\" must be the last segment", pattern.c_str());
      route.param_names.emplace_back(seg.substr(1));
      node->rest[method] = std::move(route);
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      route.param_names.emplace_back(seg.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    auto it = node->statics.find(seg);
    if (it == node->statics.end())
      it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  node->handlers[method] = std::move(route);
}

void Router::NotFoundPrefix(std::string prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  not_found_prefixes_.push_back(std::move(prefix));
}

bool Router::UnderNotFoundPrefix(std::string_view path) const {
  for (const auto& p : not_found_prefixes_) {
    if (p == "/" || path == p) return true;
    // The character after the prefix must be a slash: with "/api", "/api/x" matches but "/apix"
    // does not.
    if (path.size() > p.size() && path.substr(0, p.size()) == p && path[p.size()] == '/')
      return true;
  }
  return false;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs;
  for (std::string_view seg : SplitPath(path)) segs.push_back(PercentDecode(seg));
  Search s{method, segs, {}, nullptr, false};
  Match m;
  if (root_->Walk(0, s)) {
    m.handler = &s.found->handler;
    const auto& names = s.found->param_names;
    for (size_t k = 0; k < names.size() && k < s.values.size(); ++k)
      m.params[names[k]] = std::move(s.values[k]);
  } else {
    m.method_mismatch = s.mismatch;
  }
  return m;
}

bool Router::Node::Walk(size_t i, Search& s) const {
  // The path is used up, so rest is not tried here: "/files" ends at the node that holds "*file",
  // while "/files/" has one more, empty segment and reaches it.
  if (i == s.segs.size()) return s.Take(handlers);
  const std::string& seg = s.segs[i];
  auto it = statics.find(seg);
  if (it != statics.end() && it->second->Walk(i + 1, s)) return true;
  if (param && !seg.empty()) {
    s.values.push_back(seg);
    if (param->Walk(i + 1, s)) return true;
    // Undoes the push, so a value from a failed branch can't shift later ones against the route's
    // names.
    s.values.pop_back();
  }
  if (!rest.empty()) {
    std::string tail;
    // Segments are decoded already, so "a%2Fb" and "a/b" both give "a/b" here.
    for (size_t k = i; k < s.segs.size(); ++k) {
      if (k > i) tail.push_back('/');
      tail += s.segs[k];
    }
    s.values.push_back(std::move(tail));
    if (s.Take(rest)) return true;
    s.values.pop_back();
  }
  return false;
}

}  // namespace orv::http
