// The router: owns the HTTP server, registers the health and readiness
// endpoints and the route table, and serves.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/api/delivery/http/vexa/route_handler.h"
#include "pkg/api/http/server.h"
#include "pkg/api/http/transport/listener.h"
#include "pkg/config/common.h"
#include "pkg/core/context.h"
#include "pkg/logger/logger.h"
#include "pkg/tools/errors.h"
#include "pkg/tools/health/monitored_service.h"

namespace vexa {

class Router {
 public:
  // Registers everything (once) and serves on `address` until the server
  // fails; returns that error. Fails before serving when a row of
  // kRouteTable names a method that the route handler does not resolve.
  // `instance_id` is what GET /ping compares "service_node_id" with. With
  // listen.http.ssl.isEnabled the certificate and key settings are read as
  // files, or taken as PEM text when no such file can be read; a bad
  // certificate or key fails before serving.
  pkg::Status Start(std::string_view address, std::string_view instance_id);

  // Graceful stop of a Start that serves (or is about to): readiness answers
  // 503 from now on, the listener stops accepting, answers what has arrived
  // with "Connection: close" and waits up to `timeout` for requests in flight
  // (see Listener::Shutdown); Start then returns no error. True when every
  // request was answered in time. Thread-safe.
  bool Shutdown(std::chrono::milliseconds timeout);

  // Like Start, but returns once the address is bound; the returned listener
  // serves (Start it) until it is stopped or destroyed.
  pkg::Result<std::unique_ptr<pkg::api::httpserver::Listener>> Listen(
      std::string_view address, std::string_view instance_id,
      const pkg::api::httpserver::ServeOptions& options = {});

  // Serves one request in the calling thread through everything Start
  // registers (the whole chain, the groups' middleware, the route), without a
  // listener: for tests that build the request themselves. Registers first,
  // like Start; fails, with `r` unanswered, when that fails. On success
  // r.response() holds the answer. The transport's own work (body limits
  // before the body, framing, connection handling) is not part of it.
  pkg::Status Serve(pkg::api::httpserver::Request& r, std::string_view instance_id = {});

 private:
  friend Router NewRouter(const pkg::Context&, pkg::logger::Logger,
                          pkg::api::httpserver::Middleware, pkg::tools::ErrorsService,
                          std::shared_ptr<RouteHandler>,
                          std::shared_ptr<pkg::tools::health::MonitoredService>, pkg::config::HTTP);
  Router() = default;
  // Registers the endpoints and every row of kRouteTable, once; fails, with
  // nothing registered, when a row's handler does not resolve.
  pkg::Status Register(std::string_view instance_id);

  // What Start and Shutdown share across threads.
  struct Serving {
    std::mutex mu;
    std::shared_ptr<pkg::api::httpserver::Listener> listener;  // while Start serves
    bool shutdown = false;
    std::atomic<bool> stopping{false};  // readiness answers 503
  };

  std::unique_ptr<pkg::api::httpserver::Server> e;
  pkg::api::httpserver::Middleware userMiddleware;
  pkg::config::HTTP config;
  pkg::logger::Logger logger;
  pkg::tools::ErrorsService errorsService;
  std::shared_ptr<RouteHandler> uploaderHandler;
  std::shared_ptr<pkg::tools::health::MonitoredService> s3Health;
  bool registered = false;
  std::shared_ptr<Serving> serving = std::make_shared<Serving>();
};

// Builds the router: the request-metrics collector, then the server with the
// exposed header "Access-Control-Allow-Headers", `config` and the panic
// recovery as its leading middleware.
//   user_middleware  the token middleware, installed as the only group
//                    middleware of "/v1" and of "/v2" (null: none);
//   handler          the route handler, resolving every row of kRouteTable
//                    (null: Start fails);
//   s3_health        the storage readiness component, built with error
//                    status "FAIL" (null: "component not initialized", left
//                    out of the readiness answer).
Router NewRouter(const pkg::Context& ctx, pkg::logger::Logger logger,
                 pkg::api::httpserver::Middleware user_middleware,
                 pkg::tools::ErrorsService errors_service, std::shared_ptr<RouteHandler> handler,
                 std::shared_ptr<pkg::tools::health::MonitoredService> s3_health,
                 pkg::config::HTTP config);

}  // namespace vexa
