// Server spans for the HTTP layer's tracing middleware.
//
// In the middleware (after route matching, before the request logger; see
// pkg/api/http/tracing_middleware.cc):
//
//   if (pkg::tracing::IsUntracedRoute(r.route())) return next(r);
//   pkg::tracing::GetterCarrier headers([&r](std::string_view k) { return r.header().Get(k); });
//   auto [ctx, span] = pkg::tracing::StartServerSpan(r.context(), headers, r.method(), r.route(),
//                                                    {.server_name = "upload-quorvel"});
//   r.SetContext(ctx);  // layers below open child spans
//   pkg::Status st = next(r);
//   pkg::tracing::EndServerSpan(span.span(), status, st ? nullptr : &st.error());
//   return st;  // `status`: the one sent, or the one the error will be answered with;
//               // the guard ends the span
//
// With tracing disabled both calls cost next to nothing and the incoming
// "traceparent" is ignored.
#pragma once

#include <string_view>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/tracing/propagation.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

// Instrumentation scope of server spans.
inline constexpr std::string_view kHTTPServerTracerName = "pkg/api/http";

// True for the routes that get no server span: "/", "/api/v1/health",
// "/metrics" and "/api/v1/ready".
bool IsUntracedRoute(std::string_view route);

// Optional request details, recorded as the standard HTTP attributes when
// non-empty.
struct ServerSpanDetails {
  std::string_view server_name;       // "server.address" (else the Host header's host)
  std::string_view host;              // the Host header
  std::string_view path;              // "url.path"
  std::string_view scheme;            // "url.scheme": "http" or "https"
  std::string_view client_address;    // "client.address"
  std::string_view user_agent;        // "user_agent.original"
  std::string_view protocol_version;  // "network.protocol.version", e.g. "1.1"
};

// Extracts the caller's trace context from `headers` with the process-wide
// propagator and starts a server span "<METHOD> <route>" (just "<METHOD>"
// when no route matched) as its child, with "http.request.method" and
// "http.route". Returns the request context carrying the span.
std::pair<Context, SpanGuard> StartServerSpan(const Context& ctx, const TextMapCarrier& headers,
                                              std::string_view method, std::string_view route,
                                              const ServerSpanDetails& details = {});

// Records the answer's status ("http.response.status_code"); 5xx marks the
// span failed. `error`, when given, is recorded as an "exception" event.
// Does not end the span (its guard does).
void EndServerSpan(Span& span, int status, const Error* error = nullptr);

}  // namespace pkg::tracing
