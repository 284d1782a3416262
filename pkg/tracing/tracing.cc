// Inert implementation: no provider is installed yet, so spans record nothing.
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

void Span::SetAttribute(std::string_view, std::string_view) {}
void Span::SetAttribute(std::string_view, int64_t) {}
void Span::SetAttribute(std::string_view, bool) {}
void Span::SetAttribute(std::string_view, double) {}
void Span::RecordError(const Error&) {}
void Span::SetStatusError(std::string_view) {}
void Span::SetStatusOk() {}
void Span::End() {}

std::pair<Context, SpanGuard> Tracer::Start(const Context& ctx, std::string_view,
                                            SpanKind) const {
  return {ctx, SpanGuard()};
}

Tracer GetTracer(std::string_view name) { return Tracer(std::string(name)); }

Span SpanFromContext(const Context&) { return Span(); }

}  // namespace pkg::tracing
