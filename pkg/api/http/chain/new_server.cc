/*
 * Assembles a server from its settings: middleware is registered in a fixed sequence, beginning
 * with the caller's own and ending with CORS, and the finished object is handed to the caller. The
 * metrics endpoint and the not-found handler are the routes added here.
 */
#include "pkg/api/http/chain/new_server.h"

#include "pkg/api/http/chain/cors.h"
#include "pkg/api/http/chain/request_logger.h"
#include "pkg/api/http/chain/tracing_middleware.h"
#include "pkg/api/middlewares/not_found.h"

namespace pkg::api::httpserver {

// CORS sends this whole list to an allowed preflight whatever the path supports; the methods of
// the matched path go into "Allow" instead. Both lists are filled during static initialization, so
// New must not be called from another file's static initializers.
const std::vector<std::string> kCORSAllowMethods = {"GET",  "HEAD",   "PUT",    "PATCH",
                                                    "POST", "DELETE", "OPTIONS"};

const std::vector<std::string> kCORSAllowHeaders = {"Origin",
                                                    "Content-Type",
                                                    "Accept",
                                                    "Authorization",
                                                    "vx-browser-type",
                                                    "vx-browser-version",
                                                    "vx-device-brand",
                                                    "vx-device-model",
                                                    "vx-device-type",
                                                    "vx-os",
                                                    "vx-os-version",
                                                    "vx-platform",
                                                    "vx-screen-height",
                                                    "vx-screen-width",
                                                    "accept-language",
                                                    "pragma",
                                                    "Cache-Control",
                                                    "Content-Encoding",
                                                    "Content-Disposition",
                                                    "Content-Length",
                                                    "X-Request-Id",
                                                    "sec-ch-ua",
                                                    "sec-ch-ua-mobile",
                                                    "sec-ch-ua-platform"};

std::unique_ptr<Server> New(const Context&, std::shared_ptr<metrics::HTTPMetrics> collector,
                            std::vector<std::string> expose_headers, const logger::Logger& logger,
                            Settings settings) {
  auto e = std::make_unique<Server>();
  for (auto& m : settings.middleware) e->Use(std::move(m));
  // Without a collector the server has neither the metrics middleware nor a /metrics route.
  if (collector) {
    e->Use(collector->Middleware());
    e->GET("/metrics", collector->Handler());
  }
  e->Use(Tracing("upload-quorvel"));
  e->RouteNotFound("/", middlewares::NotFoundRoute);
  e->Use(RequestLogger(logger));

  CORSConfig cors;
  // An empty setting is passed on as it is, and AllowOrigin then treats it as "*".
  cors.allow_origins = settings.http.Security.CorsAllowOrigin;
  cors.allow_methods = kCORSAllowMethods;
  cors.allow_headers = kCORSAllowHeaders;
  // Configured names extend the built-in list and cannot remove from it. Duplicates are not
  // filtered, so a repeated name appears twice in the header.
  for (const auto& h : settings.http.Security.CorsAllowHeaders) cors.allow_headers.push_back(h);
  cors.expose_headers = std::move(expose_headers);
  // These four follow the caller's names, so the joined value is never empty and each allowed
  // request other than a preflight gets Access-Control-Expose-Headers.
  for (const char* h : {"Content-Type", "Content-Length", "Location", "ETag"}) {
    cors.expose_headers.emplace_back(h);
  }
  cors.allow_credentials = true;
  e->Use(CORS(std::move(cors)));
  return e;
}

}  // namespace pkg::api::httpserver
