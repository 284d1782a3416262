// The tracer constructor: builds the OTLP exporter, the batching processor,
// the resource and the provider from the settings, and installs the provider
// and the W3C propagator process-wide.
#pragma once

#include <memory>
#include <span>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/tracing/config.h"
#include "pkg/tracing/provider.h"
#include "pkg/tracing/sampler.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

// What NewTracer returns: the tracer named after the service and its
// provider (kept to shut the provider down).
struct ServiceTracer {
  Tracer tracer;
  std::shared_ptr<TracerProvider> provider;
};

// Steps, in order: appends "service.name" = ServiceName to the tags; makes a
// client channel to "<AgentHost>:<AgentPort>" (plaintext unless TLSConfig is
// set; it connects on first export); the OTLP exporter over it; a batching
// processor with the queue, batch, timeout and export-timeout settings; the
// resource from the environment (OTEL_RESOURCE_ATTRIBUTES,
// OTEL_SERVICE_NAME) merged with the tags, the tags winning (a malformed
// environment entry goes to the error handler); the provider with
// ParentBased(sampler); then `extra` provider options. Installs the provider
// and the trace-context propagator process-wide.
// Errors: "creating gRPC connection to collector: <cause>",
// "creating trace exporter: <cause>". Nothing is installed on error.
Result<ServiceTracer> NewTracer(const Context& ctx, Config config, SamplerPtr sampler,
                                std::span<const ProviderOption> extra = {});

}  // namespace pkg::tracing
