/*
 * Stores routes in a tree with one level per path segment and finds a request's route by walking
 * that tree. Add descends from the root, creating nodes as needed, and puts the route at the node
 * where its pattern ends. Find splits the path into views and runs the same walk up to three
 * times, each time with a different test for a hit. The values captured on the way down are paired
 * by position with the parameter names kept in the chosen route.
 */
#include "pkg/api/http/mux.h"

#include <span>

namespace pkg::api::httpserver {

// A node stands for a position, not for a parameter name: "/c/:a" and "/c/:b" end at the same
// node, and each route there keeps its own names.
struct Mux::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;
  std::vector<std::unique_ptr<Route>> routes;  // one per method, registration order
  std::unique_ptr<Route> any;
  std::string pattern;  // of the routes ending here
  std::string allowed;  // "OPTIONS, <methods of routes>"
};

namespace {

// Segments of a path after its leading "/"; "/" has none, "/a/" has "a" and "".
std::vector<std::string_view> Split(std::string_view path) {
  // The views point into `path`, which must outlive them; Walk uses a segment's address to recover
  // the rest of the path.
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segs;
  for (;;) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

enum class Want { kMethod, kAny, kPath };

struct Search {
  std::span<const std::string_view> segs;
  std::string_view path_end;  // one past the path, to form the "*" remainder
  std::string_view method;
  Want want;
  std::vector<std::string_view> values;
};

// The result is a Route for kMethod and kAny but the Node itself for kPath, so the caller's cast
// has to match `want`.
const void* Terminal(const Mux::Node* t, const Search& s) {
  switch (s.want) {
    case Want::kMethod:
      for (auto& r : t->routes) {
        if (r->method == s.method) return r.get();
      }
      return nullptr;
    case Want::kAny: return t->any.get();
    case Want::kPath: return t->routes.empty() ? nullptr : t;
  }
  return nullptr;
}

// Depth-first in preference order: literal, parameter, then "*". Returns the
// Route (or, for kPath, the Node) found, collecting parameter values.
const void* Walk(const Mux::Node* n, size_t i, Search& s) {
  if (i == s.segs.size()) {
    if (const void* hit = Terminal(n, s)) return hit;
  } else {
    auto it = n->literals.find(s.segs[i]);
    if (it != n->literals.end()) {
      // A dead end falls through to the parameter: with POST /a/b and GET /a/:id, a GET of /a/b
      // finds no GET at "b" and then matches with id "b".
      if (const void* hit = Walk(it->second.get(), i + 1, s)) return hit;
    }
    if (n->param && !s.segs[i].empty()) {
      s.values.push_back(s.segs[i]);
      if (const void* hit = Walk(n->param.get(), i + 1, s)) return hit;
      // Undone on failure so that `values` holds just the captures of the branch being tried.
      s.values.pop_back();
    }
  }
  if (n->wildcard) {
    std::string_view rest;
    if (i < s.segs.size()) {
      const char* from = s.segs[i].data();
      rest = std::string_view(from, static_cast<size_t>(s.path_end.data() - from));
    }
    s.values.push_back(rest);
    if (const void* hit = Terminal(n->wildcard.get(), s)) return hit;
    s.values.pop_back();
  }
  return nullptr;
}

}  // namespace

// Defined here because deleting a unique_ptr<Node> needs the complete Node, which the header only
// declares.
Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;
Mux::Mux(Mux&&) noexcept = default;
Mux& Mux::operator=(Mux&&) noexcept = default;

Mux::Route& Mux::Add(std::string_view method, std::string_view pattern, Handler handler) {
  Node* n = root_.get();
  std::vector<std::string> names;
  auto segs = Split(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s == "*" && i + 1 == segs.size()) {
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
      names.emplace_back("*");
    } else if (!s.empty() && s.front() == ':') {
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
      names.emplace_back(s.substr(1));
    } else {
      auto it = n->literals.find(s);
      if (it == n->literals.end()) {
        it = n->literals.emplace(std::string(s), std::make_unique<Node>()).first;
      }
      n = it->second.get();
    }
  }
  n->pattern = std::string(pattern);

  Route* route = nullptr;
  if (method.empty()) {
    if (!n->any) {
      n->any = std::make_unique<Route>();
      order_.push_back(n->any.get());
    }
    route = n->any.get();
  } else {
    for (auto& r : n->routes) {
      if (r->method == method) route = r.get();
    }
    if (!route) {
      n->routes.push_back(std::make_unique<Route>());
      route = n->routes.back().get();
      route->method = std::string(method);
      order_.push_back(route);
    }
    // Rebuilt from the whole list on each call; GET and POST give "OPTIONS, GET, POST", and a
    // registered OPTIONS is not listed twice.
    n->allowed = "OPTIONS";
    for (auto& r : n->routes) {
      if (r->method != "OPTIONS") n->allowed.append(", ").append(r->method);
    }
  }
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->param_names = std::move(names);
  route->handler = std::move(handler);
  return *route;
}

std::vector<Mux::Route*> Mux::Routes() { return order_; }

Mux::Match Mux::Find(std::string_view method, std::string_view raw_path) const {
  auto segs = Split(raw_path);
  Search s{segs, raw_path.substr(raw_path.size()), method, Want::kMethod, {}};

  Match m;
  auto fill = [&](const Route* r) {
    m.route = r;
    m.params.reserve(r->param_names.size());
    for (size_t k = 0; k < r->param_names.size() && k < s.values.size(); ++k) {
      m.params.push_back({r->param_names[k], PercentDecode(s.values[k], false)});
    }
  };
  if (auto* r = static_cast<const Route*>(Walk(root_.get(), 0, s))) {
    fill(r);
    return m;
  }
  s.values.clear();
  s.want = Want::kPath;
  const auto* path_node = static_cast<const Node*>(Walk(root_.get(), 0, s));
  if (path_node) {
    m.allowed = path_node->allowed;
    m.allowed_pattern = path_node->pattern;
  }
  // The kPath walk leaves its captures behind when it hits; they would shift the values of the
  // next walk.
  s.values.clear();
  s.want = Want::kAny;
  if (auto* r = static_cast<const Route*>(Walk(root_.get(), 0, s))) fill(r);
  return m;
}

}  // namespace pkg::api::httpserver
