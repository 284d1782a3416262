// Prints the exposition of a request-metrics collector after a few requests
// with awkward label values, for the parser test (parse_exposition.py).
#include <cstdio>
#include <string>

#include "pkg/metrics/http_metrics.h"

int main() {
  namespace httpserver = pkg::api::httpserver;
  auto m = pkg::metrics::NewHTTPMetrics("http");
  struct Req {
    const char* method;
    const char* host;
    const char* route;
    int status;
  };
  // The first request is sent twice, so that one combination of labels occurs more than once; the
  // others bring in a quote, a backslash, a line break, non-ASCII bytes and an empty route. Status
  // 0 is no HTTP status: it makes the handler below return an error instead of writing a response.
  const Req reqs[] = {
      {"GET", "svc", "/ping", 204},
      {"GET", "svc", "/ping", 204},
      {"POST", "we\"ird\\host\nname", "/v2/channels/:channel_id/:image_type", 201},
      {"GET", "svc", "", 404},
      {"BREW", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "/v2/*", 0},
  };
  for (const Req& q : reqs) {
    int status = q.status;
    httpserver::Handler h = m->Middleware()([status](httpserver::Request& r) -> pkg::Status {
      if (status == 0) return pkg::Fail(pkg::Error("boom"));
      // The body has as many bytes as the status number, so the 201 request writes 201 bytes.
      r.response().Blob(status, "text/plain", std::string(static_cast<size_t>(status), 'x'));
      return pkg::Ok();
    });
    httpserver::Request::Init init;
    init.method = q.method;
    init.target = "/anything";
    init.header.Add("Host", q.host);
    httpserver::Request r(std::move(init));
    r.SetRoute(q.route, {}, {});
    (void)h(r);
  }
  std::string text = m->registry().Expose();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
