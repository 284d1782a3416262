// Request metrics of the HTTP server and their exposition.
//
// Four series, named after a fixed subsystem word ("http" in this service):
//   <s>_requests_total             counter    code, method, host, url
//   <s>_request_duration_seconds   histogram  code, method, url
//   <s>_response_size_bytes        histogram  code, method, url
//   <s>_request_size_bytes         histogram  code, method, url
// with the default buckets. "url" is the matched route pattern (never the
// raw path, so the series stay bounded), "host" the Host header, "code" the
// answer's status; when the chain returned an error, the status it carries,
// and a status that is then still 0 or 200 counts as 500. The exposition also
// carries the standard process series.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/http/request.h"
#include "pkg/metrics/registry.h"

namespace pkg::metrics {

class HTTPMetrics {
 public:
  explicit HTTPMetrics(std::string_view subsystem);

  // Records every request except those to "/metrics". Never changes the
  // answer or the chain's result. The middleware and the handler share the
  // series with this object and may outlive it.
  api::httpserver::Middleware Middleware() const;
  // Serves the exposition (GET /metrics).
  api::httpserver::Handler Handler() const;

  Registry& registry() { return state_->registry; }

 private:
  struct State {
    Registry registry;
    CounterVec* requests = nullptr;
    HistogramVec* duration = nullptr;
    HistogramVec* response_size = nullptr;
    HistogramVec* request_size = nullptr;
  };
  std::shared_ptr<State> state_;
};

// The request-metrics collector of a server, with the process series.
std::shared_ptr<HTTPMetrics> NewHTTPMetrics(std::string_view subsystem);

}  // namespace pkg::metrics
