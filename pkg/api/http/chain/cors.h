// Cross-origin resource sharing for every request of the server.
//
// For each request: "Origin" is added to Vary. An OPTIONS request is a
// preflight; when route matching found the path with other methods, their
// list is copied into "Allow". Without an Origin header a preflight is
// answered 204 and any other request goes on unchanged. The origin is then
// looked up (AllowOrigin); an origin that is not allowed gets no CORS headers
// (a preflight is still answered 204). An allowed origin gets
// Access-Control-Allow-Origin and Access-Control-Allow-Credentials "true"; a
// non-preflight request also gets Access-Control-Expose-Headers and goes on;
// a preflight gets Vary entries for the request method and headers,
// Access-Control-Allow-Methods and Access-Control-Allow-Headers, and is
// answered 204 without running the rest of the chain. No max-age is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/request.h"

namespace pkg::api::httpserver {

struct CORSConfig {
  // Allowed origins: "*", exact origins, or patterns where "*" stands for any
  // run of characters and "?" for one. Empty counts as {"*"}.
  std::vector<std::string> allow_origins;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = true;
};

// The Access-Control-Allow-Origin answer for `origin`, or nullopt when it is
// not allowed. Entries are scanned in order: "*" answers "*", an equal entry
// answers the origin. Failing that, when the origin contains "://" and is at
// most 261 characters long, each entry other than "*" is tried as a pattern
// over the whole origin; a match answers the origin.
std::optional<std::string> AllowOrigin(const std::vector<std::string>& allowed,
                                       std::string_view origin);

// True when `pattern` matches all of `text`; "*" matches any run of
// characters (also none), "?" exactly one character (one UTF-8 sequence).
bool WildcardMatch(std::string_view pattern, std::string_view text);

Middleware CORS(CORSConfig config);

}  // namespace pkg::api::httpserver
