/*
 * Builds the upload API's HTTP server and takes it from route registration to shutdown. Start goes
 * through Listen, which runs Register and then binds the address; Serve also runs Register but
 * hands a single request straight to the server, so both paths see the same routes and middleware.
 * Register resolves the whole route table before it touches the server. Start and Shutdown may run
 * on different threads and meet in the shared Serving object, whose mutex guards the listener and
 * the shutdown flag, while an atomic flag turns readiness to 503.
 */
#include "internal/api/delivery/http/vexa/router.h"

#include "internal/api/delivery/http/vexa/health.h"
#include "internal/api/delivery/http/vexa/recover.h"
#include "pkg/api/http/chain/new_server.h"
#include "pkg/api/http/transport/tls.h"
#include "pkg/metrics/http_metrics.h"
#include "pkg/tools/health/health.h"

namespace vexa {

namespace httpserver = pkg::api::httpserver;
namespace health = pkg::tools::health;

namespace {

// Before route matching: preflight answers expose "Access-Control-Allow-Headers".
httpserver::Middleware PreRouting() {
  return [](httpserver::Handler next) -> httpserver::Handler {
    return [next = std::move(next)](httpserver::Request& r) -> pkg::Status {
      // The header is set before the rest of the chain runs, so it is already there when a later
      // step answers the request without reaching a route.
      if (r.method() == "OPTIONS") {
        r.response().header().Set("Access-Control-Expose-Headers", "Access-Control-Allow-Headers");
      }
      return next(r);
    };
  };
}

}  // namespace

Router NewRouter(const pkg::Context& ctx, pkg::logger::Logger logger,
                 httpserver::Middleware user_middleware, pkg::tools::ErrorsService errors_service,
                 std::shared_ptr<RouteHandler> handler,
                 std::shared_ptr<health::MonitoredService> s3_health, pkg::config::HTTP config) {
  Router r;
  auto collector = pkg::metrics::NewHTTPMetrics("http");
  // The server gets copies of config and logger here; the moves into the router must stay below
  // this call, or the server would be built from emptied values.
  r.e = httpserver::New(ctx, collector, {"Access-Control-Allow-Headers"}, logger,
                        httpserver::Settings{config, {Recover()}});
  r.userMiddleware = std::move(user_middleware);
  r.config = std::move(config);
  r.logger = std::move(logger);
  r.errorsService = errors_service;
  r.uploaderHandler = std::move(handler);
  r.s3Health = std::move(s3_health);
  return r;
}

pkg::Status Router::Register(std::string_view instance_id) {
  if (registered) return pkg::Ok();
  if (!uploaderHandler) return pkg::Fail("router: no route handler");
  // Every row must resolve before anything is registered.
  std::vector<httpserver::Handler> handlers;
  // handlers[i] belongs to kRouteTable[i], and the registration loop below relies on that match. A
  // name listed in two rows, such as GeneratePresignedURL, is resolved twice.
  for (const RouteTableRow& row : kRouteTable) {
    handlers.push_back(uploaderHandler->Resolve(row.handler));
    if (!handlers.back()) {
      return pkg::Fail("route " + std::string(row.method) + " " + std::string(row.path) +
                       ": the route handler has no method " + std::string(row.handler));
    }
  }
  // The last failure return is above, so a failed attempt leaves the flag false and the next call
  // resolves the table again.
  registered = true;

  e->GET("/ping", Ping(std::string(instance_id)));
  e->GET("/healthCheck", HealthCheck);

  std::shared_ptr<health::MonitoredService> s3 = s3Health;
  if (!s3) s3 = std::make_shared<health::UninitializedComponent>("S3");
  auto readiness = health::NewExtendedHealthCheckService(logger, {s3});
  e->GET("/api/v1/health", Health);
  // The closure holds the shared Serving object and not the Router, which NewRouter returns by
  // value and which may therefore move.
  e->GET("/api/v1/ready", [readiness, serving = serving](httpserver::Request& r) {
    if (serving->stopping.load()) {
      // A stopping instance takes no new work: tell the balancer at once.
      health::HCResponse res;
      res.Status = health::kStatusFail;
      res.Errors.push_back("server is shutting down");
      r.response().JSON(503, res.ToJSON());
      return pkg::Ok();
    }
    return readiness->CheckReady(r);
  });

  e->Pre(PreRouting());

  std::vector<httpserver::Middleware> group_mw;
  if (userMiddleware) group_mw.push_back(userMiddleware);
  httpserver::Group& v1 = e->NewGroup("/v1", group_mw);
  httpserver::Group& v2 = e->NewGroup("/v2", group_mw);

  for (size_t i = 0; i < std::size(kRouteTable); ++i) {
    const RouteTableRow& row = kRouteTable[i];
    // The group adds its own prefix, so "/v1/admin/banners" is added to v1 as "/admin/banners".
    // Rows outside "/v1/" go to v2, so a new prefix needs a branch here.
    httpserver::Group& g = row.path.starts_with("/v1/") ? v1 : v2;
    g.Add(row.method, row.path.substr(g.prefix().size()), std::move(handlers[i]),
          uploaderHandler->BodyLimitOf(row.body));
  }
  return pkg::Ok();
}

pkg::Result<std::unique_ptr<httpserver::Listener>> Router::Listen(
    std::string_view address, std::string_view instance_id,
    const httpserver::ServeOptions& options) {
  if (auto st = Register(instance_id); !st) return pkg::Fail(st.error());
  // With TLS the address is the same text: start-up builds it from
  // listen.http.host and listen.http.port either way.
  std::shared_ptr<httpserver::TLSContext> tls;
  if (config.SSL.IsEnabled) {
    auto ctx = httpserver::NewTLSContext(httpserver::ReadPEMSetting(config.SSL.Cert),
                                         httpserver::ReadPEMSetting(config.SSL.PrivateKey));
    if (!ctx) return pkg::Fail(ctx.error());
    tls = std::move(*ctx);
  }
  return httpserver::Listener::Open(*e, address, std::move(tls), options);
}

pkg::Status Router::Serve(httpserver::Request& r, std::string_view instance_id) {
  if (auto st = Register(instance_id); !st) return st;
  e->Handle(r);
  return pkg::Ok();
}

pkg::Status Router::Start(std::string_view address, std::string_view instance_id) {
  httpserver::ServeOptions options;
  // A failure of one connection is logged; it never ends the server.
  options.report = [log = logger](const std::string& text) { log.Errorf("%s", text); };
  auto opened = Listen(address, instance_id, options);
  if (!opened) return pkg::Fail(opened.error());
  std::shared_ptr<httpserver::Listener> listener = std::move(*opened);
  {
    // Under this lock either Shutdown finds the listener or Start finds the shutdown flag, so a
    // stop that arrives between binding and serving is not lost.
    std::lock_guard lock(serving->mu);
    if (serving->shutdown) return pkg::Ok();  // stopped before serving began
    serving->listener = listener;
  }
  listener->Start();
  pkg::Status st = listener->Wait();
  {
    std::lock_guard lock(serving->mu);
    serving->listener.reset();
  }
  return st;
}

bool Router::Shutdown(std::chrono::milliseconds timeout) {
  serving->stopping.store(true);
  std::shared_ptr<httpserver::Listener> listener;
  {
    std::lock_guard lock(serving->mu);
    serving->shutdown = true;
    listener = serving->listener;
  }
  if (!listener) return true;
  // Called without the mutex, because it can block for the whole timeout and Start needs the mutex
  // to drop its reference.
  return listener->Shutdown(timeout);
}

}  // namespace vexa
