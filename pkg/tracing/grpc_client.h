// Client spans for outgoing gRPC calls on multi-host connections, with the
// trace context written into the call's metadata.
//
// Around one unary call (the client interceptor of grpc_interceptor.h does
// this for every call on a traced channel):
//
//   auto [cctx, span] = pkg::tracing::StartClientSpan(ctx, "/api_video.Api/GetRecord", target);
//   // cctx's outgoing metadata (pkg::OutgoingMetadata(cctx)) now carries
//   // "traceparent" (and "tracestate") besides the request ID: copy it into
//   // the grpc::ClientContext as usual.
//   grpc::Status st = stub->GetRecord(&client_context, req, &reply);
//   pkg::tracing::EndClientSpan(span.span(), st.error_code(), st.error_message());
//
// With tracing disabled, the context comes back unchanged (no trace context
// is sent) and the span is inert.
#pragma once

#include <string_view>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/request_values.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

// Instrumentation scope of client spans.
inline constexpr std::string_view kGRPCClientTracerName = "pkg/api/grpc/client";

// Starts a client span named after `full_method` without its leading "/"
// ("api_video.Api/GetRecord") with "rpc.system" = "grpc", "rpc.service",
// "rpc.method" and, when given, "server.address" = `target`. The returned
// context carries the span and outgoing metadata extended with its trace
// context by the process-wide propagator.
std::pair<Context, SpanGuard> StartClientSpan(const Context& ctx, std::string_view full_method,
                                              std::string_view target = {});

// Records the call's gRPC status code ("rpc.grpc.status_code"); any code
// other than OK (0) marks the span failed with `message`. Does not end the
// span.
void EndClientSpan(Span& span, int grpc_code, std::string_view message);

// Writes the context's trace context into `md` with the process-wide
// propagator (replacing earlier "traceparent"/"tracestate" entries).
void InjectMetadata(const Context& ctx, Metadata& md);

}  // namespace pkg::tracing
