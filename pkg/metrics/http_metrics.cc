/*
 * Measures requests passing through a handler chain and serves the result as text. The constructor
 * registers four families in a shared State; Middleware() times the next handler, works out the
 * status and updates one series in each family, and Handler() prints the registry. Both returned
 * functions hold the State by shared_ptr, so the family pointers in it stay valid after the
 * HTTPMetrics object is gone.
 */
#include "pkg/metrics/http_metrics.h"

#include <charconv>
#include <chrono>

#include "pkg/metrics/process.h"

namespace pkg::metrics {

namespace httpserver = api::httpserver;

namespace {

// Bytes of the request line, the header fields and the declared body.
double RequestSize(const httpserver::Request& r) {
  // Separators such as spaces, colons and line breaks are not counted, which is why the result is
  // approximate. "GET", "/a" and "HTTP/1.1" give 3 + 2 + 8 = 13 before the headers.
  size_t n = r.method().size() + r.target().size() + r.protocol().size();
  for (const auto& [name, value] : r.header()) n += name.size() + value.size();
  // The body counts by its declared length, not by bytes read. The check keeps a negative length
  // from turning into a huge size_t.
  if (r.content_length() > 0) n += static_cast<size_t>(r.content_length());
  return static_cast<double>(n);
}

}  // namespace

HTTPMetrics::HTTPMetrics(std::string_view subsystem) : state_(std::make_shared<State>()) {
  const std::string s(subsystem);
  Registry& registry = state_->registry;
  state_->requests =
      registry.NewCounterVec(s + "_requests_total",
                             "Number of HTTP requests handled, by status code, method, "
                             "host and route.",
                             {"code", "method", "host", "url"});
  state_->duration = registry.NewHistogramVec(s + "_request_duration_seconds",
                                              "Time to answer an HTTP request, in seconds.",
                                              {"code", "method", "url"});
  state_->response_size = registry.NewHistogramVec(s + "_response_size_bytes",
                                                   "Size of HTTP response bodies, in bytes.",
                                                   {"code", "method", "url"});
  state_->request_size = registry.NewHistogramVec(s + "_request_size_bytes",
                                                  "Approximate size of HTTP requests, in bytes.",
                                                  {"code", "method", "url"});
}

httpserver::Middleware HTTPMetrics::Middleware() const {
  return [state = state_](httpserver::Handler next) -> httpserver::Handler {
    return [state, next = std::move(next)](httpserver::Request& r) -> Status {
      // Scrapes pass through before the clock starts, so they leave no trace in the series.
      if (r.raw_path() == "/metrics") return next(r);
      // A steady clock keeps the elapsed time from jumping when the system time is adjusted.
      const auto start = std::chrono::steady_clock::now();
      Status st = next(r);
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

      int code = r.response().status();
      if (!st) {
        // A status in the error wins over the one already written: a written 400 with an error
        // carrying 404 counts as 404. If the error carries none, the 400 stays, but a written 200
        // becomes 500.
        if (st.error().Status() != 0) code = st.error().Status();
        if (code == 0 || code == 200) code = 500;
      } else if (code == 0) {
        code = 200;  // nothing written: the server answers 200
      }
      // Eight characters are enough for a three-digit status, and the text needs no allocation.
      char buf[8];
      auto end = std::to_chars(buf, buf + sizeof buf, code).ptr;
      const std::string_view code_text(buf, static_cast<size_t>(end - buf));
      // These views are used just for the lookups below; a family copies the label values when it
      // creates a series.
      const std::string_view method = r.method();
      const std::string_view url = r.route();
      // With() returns null once a family is full and the label combination is new. The sample is
      // then dropped and the request goes on as usual. The values must follow the label order
      // given at registration.
      if (Counter* c = state->requests->With({code_text, method, r.header().Get("Host"), url}))
        c->Inc();
      if (Histogram* h = state->duration->With({code_text, method, url})) h->Observe(elapsed);
      if (Histogram* h = state->response_size->With({code_text, method, url})) {
        h->Observe(static_cast<double>(r.response().size()));
      }
      if (Histogram* h = state->request_size->With({code_text, method, url}))
        h->Observe(RequestSize(r));
      return st;
    };
  };
}

httpserver::Handler HTTPMetrics::Handler() const {
  return [state = state_](httpserver::Request& r) -> Status {
    r.response().Blob(200, kTextContentType, state->registry.Expose());
    return Ok();
  };
}

std::shared_ptr<HTTPMetrics> NewHTTPMetrics(std::string_view subsystem) {
  auto m = std::make_shared<HTTPMetrics>(subsystem);
  // Added once per object; the registry then runs it at the end of each exposition.
  m->registry().AddCollector(CollectProcess);
  return m;
}

}  // namespace pkg::metrics
