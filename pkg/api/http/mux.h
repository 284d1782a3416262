// Route matching by method and path pattern.
//
// Patterns are absolute paths whose segments are literals, parameters
// (":name", one non-empty segment) or, as the last segment, "*" (the rest of
// the path, possibly empty). At each position a literal wins over a parameter
// and a parameter over "*"; matching backtracks when a preferred branch does
// not lead to a route. Different routes may name the parameter at the same
// position differently ("/c/:channelID/logo" and "/c/:channel_id/:type").
//
// Matching runs on the raw (still percent-encoded) path so that an encoded
// "/" inside a segment does not split it; parameter values are decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/request.h"

namespace pkg::api::httpserver {

// What a route reads of a request body, known from the request's head
// before any byte of the body is read. The transport reads no more of a body
// than its route's `max_bytes` (and ServeOptions::max_body_bytes). A request
// that its route refuses by the head alone (a declared length over
// `max_bytes`, or no declared length when `length_required`) goes to its
// chain at once, without "100 Continue" and without its body being read (a
// read fails with ErrBodyTooLarge()), so that the route answers it from the
// head; its connection closes after the answer.
struct BodyLimit {
  uint64_t max_bytes = UINT64_MAX;
  bool length_required = false;
};
// A route's BodyLimit, from the path parameters of the request.
using BodyLimiter = std::function<BodyLimit(const std::vector<Param>& params)>;

class Mux {
 public:
  // What a route carries; the server stores its composed handler here.
  struct Route {
    std::string method;  // "" for a route that answers every method
    std::string pattern;
    std::vector<std::string> param_names;
    Handler handler;
    // What the route reads of a body; null: no limit of its own.
    BodyLimiter body_limit;
  };

  struct Match {
    const Route* route = nullptr;  // null: no route for this method and path
    std::vector<Param> params;
    // The path is served for other methods only (the 405 case): those methods
    // as an Allow value, "OPTIONS" first.
    std::string allowed;
    // Pattern of the path's routes when only `allowed` matched.
    std::string allowed_pattern;
  };

  Mux();
  ~Mux();
  Mux(Mux&&) noexcept;
  Mux& operator=(Mux&&) noexcept;

  // Registers a route; `method` "" answers every method that has no route of
  // its own at that path. A later registration of the same method and pattern
  // replaces the earlier one. Returns the stored route (stable address).
  Route& Add(std::string_view method, std::string_view pattern, Handler handler);

  // Finds, in this order: the best route for `method`; else the best route
  // for every method; else reports the methods the path has (allowed).
  Match Find(std::string_view method, std::string_view raw_path) const;

  // Every stored route, in registration order.
  std::vector<Route*> Routes();

  struct Node;  // implementation detail

 private:
  std::unique_ptr<Node> root_;
  std::vector<Route*> order_;
};

}  // namespace pkg::api::httpserver
