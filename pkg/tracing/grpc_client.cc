/*
 * Opens a client span, describes the call on it and hands back a context whose outgoing metadata
 * carries the trace context; EndClientSpan later records the outcome and leaves the ending to the
 * guard's owner.
 */
#include "pkg/tracing/grpc_client.h"

#include "pkg/tracing/propagation.h"

namespace pkg::tracing {

std::pair<Context, SpanGuard> StartClientSpan(const Context& ctx, std::string_view full_method,
                                              std::string_view target) {
  static const Tracer tracer = GetTracer(kGRPCClientTracerName);
  std::string_view name = full_method;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  auto [sctx, guard] = tracer.Start(ctx, name, SpanKind::kClient);
  Span& span = guard.span();
  if (!span.data()) return {std::move(sctx), std::move(guard)};  // tracing is off

  // A span that has data but isn't recording skips the attributes, yet its trace context is still
  // injected below.
  if (span.IsRecording()) {
    span.SetAttribute("rpc.system", "grpc");
    // "api_video.Api/GetRecord" splits into "api_video.Api" and "GetRecord"; a name without a
    // slash gets neither attribute.
    if (size_t slash = name.find('/'); slash != std::string_view::npos) {
      span.SetAttribute("rpc.service", name.substr(0, slash));
      span.SetAttribute("rpc.method", name.substr(slash + 1));
    }
    if (!target.empty()) span.SetAttribute("server.address", target);
  }
  // Extends a local copy, so entries already in the context's metadata are kept, then stores it in
  // a derived context.
  Metadata md = OutgoingMetadata(sctx);
  InjectMetadata(sctx, md);
  Context out = sctx.WithValue(kOutgoingMetadata, std::move(md));
  return {std::move(out), std::move(guard)};
}

void EndClientSpan(Span& span, int grpc_code, std::string_view message) {
  if (!span.IsRecording()) return;
  span.SetAttribute("rpc.grpc.status_code", int64_t{grpc_code});
  if (grpc_code != 0) span.SetStatusError(message);
}

void InjectMetadata(const Context& ctx, Metadata& md) {
  MetadataCarrier carrier(md);
  GetTextMapPropagator().Inject(ctx, carrier);
}

}  // namespace pkg::tracing
