/*
 * Nests two lambdas: the outer one takes the next handler, the inner one runs per request, puts
 * the span's context into the request before calling on, and ends the span with the resulting
 * status.
 */
#include "pkg/api/http/chain/tracing_middleware.h"

#include "pkg/tracing/http_server.h"

namespace pkg::api::httpserver {

bool TracingSkips(std::string_view route) { return pkg::tracing::IsUntracedRoute(route); }

Middleware Tracing(std::string server_name) {
  return [server_name = std::move(server_name)](Handler next) -> Handler {
    return [server_name, next = std::move(next)](Request& r) -> Status {
      if (TracingSkips(r.route())) return next(r);
      pkg::tracing::GetterCarrier headers(
          [&r](std::string_view key) { return r.header().Get(key); });
      auto [ctx, span] = pkg::tracing::StartServerSpan(
          r.context(), headers, r.method(), r.route(),
          {.server_name = server_name, .host = r.header().Get("Host"), .path = r.path()});
      r.SetContext(ctx);
      Status st = next(r);
      // The status sent, or the one the fallback will send for the error.
      int status = r.response().status();
      // An uncommitted failure has no final status yet: an error with Status() 404 is recorded as
      // 404, one with 0 as 500.
      if (!st && !r.response().committed())
        status = st.error().Status() ? st.error().Status() : 500;
      pkg::tracing::EndServerSpan(span.span(), status, st ? nullptr : &st.error());
      return st;
    };
  };
}

}  // namespace pkg::api::httpserver
