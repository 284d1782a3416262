// CPU cost of one request through the service's whole HTTP chain (pre-routing,
// matching, recovery, metrics, the tracing middleware with tracing disabled,
// request logger, CORS, handler), in-process and without the network. The
// logger writes its info-level lines to /dev/null, so formatting is measured
// but not the file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "internal/api/delivery/http/vexa/router.h"
#include "pkg/api/http/request.h"

namespace {

namespace httpserver = pkg::api::httpserver;

struct Fixture {
  Fixture() {
    pkg::logger::Config cfg;
    cfg.NodeID = "7f1c1c52-2c1a-4c55-9f0e-9c1b5e0f4a11";
    cfg.ServiceName = "upload";
    cfg.Level = "info";
    cfg.Encoding = "json";
    cfg.RequestIDFieldName = "X-Request-Id";
    logger = *pkg::logger::NewLogger(cfg, open("/dev/null", O_WRONLY));
    pkg::config::HTTP http;
    http.Security.CorsAllowOrigin = {"https://*.example"};
    router = std::make_unique<vexa::Router>(
        vexa::NewRouter(pkg::Context::Background(), logger, nullptr, {}, nullptr, nullptr, http));
    listener = std::move(*router->Listen("127.0.0.1:0", ""));  // registers the routes
  }
  pkg::logger::Logger logger;
  std::unique_ptr<vexa::Router> router;
  std::unique_ptr<httpserver::Listener> listener;
};

Fixture& F() {
  static Fixture f;
  return f;
}

// A request as a browser sends it.
httpserver::Request::Init BrowserRequest(std::string target, bool origin) {
  httpserver::Request::Init init;
  init.method = "GET";
  init.target = std::move(target);
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Host", "upload.example"},
           {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0"},
           {"Accept", "application/json"},
           {"Accept-Language", "en-EN"},
           {"Accept-Encoding", "gzip, deflate, br"},
           {"Connection", "keep-alive"},
           {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}) {
    init.header.Add(k, v);
  }
  if (origin) init.header.Add("Origin", "https://app.example");
  init.remote_addr = "10.0.0.1";
  return init;
}

void BM_Chain(benchmark::State& state, std::string target, bool origin) {
  Fixture& f = F();
  for (auto _ : state) {
    httpserver::Request r(BrowserRequest(target, origin));
    f.listener->server().Handle(r);
    benchmark::DoNotOptimize(r.response().status());
  }
}

BENCHMARK_CAPTURE(BM_Chain, healthCheck, std::string("/healthCheck"), false);
BENCHMARK_CAPTURE(BM_Chain, ping_with_origin, std::string("/ping?service_node_id="), true);
BENCHMARK_CAPTURE(BM_Chain, not_found, std::string("/v2/uppy/s3/multipart"), false);

}  // namespace

BENCHMARK_MAIN();
