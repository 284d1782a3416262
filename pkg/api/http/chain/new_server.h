// Construction of the service's HTTP server with its fixed middleware chain.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/http/server.h"
#include "pkg/config/common.h"
#include "pkg/core/context.h"
#include "pkg/logger/logger.h"
#include "pkg/metrics/http_metrics.h"

namespace pkg::api::httpserver {

// Allowed methods and the 24 built-in allowed request headers of CORS.
extern const std::vector<std::string> kCORSAllowMethods;
extern const std::vector<std::string> kCORSAllowHeaders;

struct Settings {
  // listen.http: its security.corsAllowOrigin and corsAllowHeaders are used.
  config::HTTP http;
  // Installed first, in this order (the router's panic recovery).
  std::vector<Middleware> middleware;
};

// Builds the server and installs, in this order: `settings.middleware`; the
// metrics middleware and GET "/metrics" when `collector` is given; the
// tracing middleware (Tracing("upload-quorvel")); NotFoundRoute for the path
// "/" (every method); the request logger of `logger`; CORS with
// `expose_headers` followed by Content-Type, Content-Length, Location and ETag.
// The caller registers routes and serves. `ctx` is the start-up context: the
// server keeps nothing of it, since every request brings its own context.
std::unique_ptr<Server> New(const Context& ctx, std::shared_ptr<metrics::HTTPMetrics> collector,
                            std::vector<std::string> expose_headers, const logger::Logger& logger,
                            Settings settings);

}  // namespace pkg::api::httpserver
