/*
 * Opens and annotates server spans for HTTP requests. StartServerSpan continues the caller's trace
 * from the headers and fills in the request attributes; EndServerSpan must run while the span is
 * still recording, or the outcome is dropped.
 */
#include "pkg/tracing/http_server.h"

#include <string>

namespace pkg::tracing {

// Compares whole strings, so "/metrics/" would be traced.
bool IsUntracedRoute(std::string_view route) {
  return route == "/" || route == "/api/v1/health" || route == "/metrics" ||
         route == "/api/v1/ready";
}

std::pair<Context, SpanGuard> StartServerSpan(const Context& ctx, const TextMapCarrier& headers,
                                              std::string_view method, std::string_view route,
                                              const ServerSpanDetails& details) {
  static const Tracer tracer = GetTracer(kHTTPServerTracerName);
  Context parent = GetTextMapPropagator().Extract(ctx, headers);
  std::string name(method);
  if (!route.empty()) name.append(" ").append(route);
  auto started = tracer.Start(parent, name, SpanKind::kServer);
  Span& span = started.second.span();
  // The pair is still returned, so layers below inherit the context even when nothing is recorded.
  if (!span.IsRecording()) return started;

  span.SetAttribute("http.request.method", method);
  if (!route.empty()) span.SetAttribute("http.route", route);
  std::string_view server = details.server_name;
  if (server.empty() && !details.host.empty()) {
    server = details.host;
    // Drop the port; keep a bracketed IPv6 literal whole.
    size_t colon = server.rfind(':');
    // "example.com:8080" becomes "example.com" and "[::1]:8080" becomes "[::1]". In a bare "[::1]"
    // the last colon has a ']' after it, so nothing is cut.
    if (colon != std::string_view::npos && server.find(']', colon) == std::string_view::npos) {
      server = server.substr(0, colon);
    }
  }
  if (!server.empty()) span.SetAttribute("server.address", server);
  if (!details.path.empty()) span.SetAttribute("url.path", details.path);
  if (!details.scheme.empty()) span.SetAttribute("url.scheme", details.scheme);
  if (!details.client_address.empty()) span.SetAttribute("client.address", details.client_address);
  if (!details.user_agent.empty()) span.SetAttribute("user_agent.original", details.user_agent);
  if (!details.protocol_version.empty()) {
    span.SetAttribute("network.protocol.version", details.protocol_version);
  }
  return started;
}

// A 404 with an error gets the exception event but isn't marked failed; a 503 is marked failed
// with or without an error. Status 0 records no status code and fails the span when an error is
// given.
void EndServerSpan(Span& span, int status, const Error* error) {
  if (!span.IsRecording()) return;
  if (status > 0) span.SetAttribute("http.response.status_code", int64_t{status});
  if (error != nullptr) {
    span.AddEvent("exception",
                  {{"exception.type", "pkg::Error"}, {"exception.message", error->Text()}});
  }
  // Server spans: only 5xx answers (or no answer at all) are failures; a 4xx
  // is the client's mistake.
  if (status >= 500 || (status <= 0 && error != nullptr)) span.SetStatusError("");
}

}  // namespace pkg::tracing
