/*
 * Assembles the tracing pipeline from a Config: channel, exporter, batching processor, resource
 * and provider, each handed to the next. The steps that can fail come first, and the process-wide
 * slots are set only at the end, so an early return leaves them as they were.
 */
#include "pkg/tracing/setup.h"

#include "pkg/core/format.h"
#include "pkg/tracing/batch_processor.h"
#include "pkg/tracing/otlp_exporter.h"
#include "pkg/tracing/propagation.h"
#include "pkg/tracing/resource.h"

namespace pkg::tracing {

Result<ServiceTracer> NewTracer(const Context&, Config config, SamplerPtr sampler,
                                std::span<const ProviderOption> extra) {
  // Appended last because ResourceFromTags lets later entries win, so ServiceName beats a
  // service.name among the tags.
  config.Tags.emplace_back("service.name", config.ServiceName);

  std::string address = Sprintf("%s:%v", config.AgentHost, config.AgentPort);
  auto channel = NewCollectorChannel(address, config.TLSConfig.get());
  if (!channel) return Fail(Errorf("creating gRPC connection to collector: %w", channel.error()));

  auto exporter = NewOtlpExporter(std::move(*channel));
  if (!exporter) return Fail(Errorf("creating trace exporter: %w", exporter.error()));

  BatchOptions batch;
  // Raised to 1 before the cast: -5 would otherwise turn into a huge size_t.
  batch.max_queue_size = static_cast<size_t>(std::max(config.MaxQueueSize, 1));
  batch.max_export_batch_size = static_cast<size_t>(std::max(config.MaxExportBatchSize, 1));
  batch.batch_timeout = config.BatchTimeout;
  batch.export_timeout = config.ExportTimeout;
  auto processor = std::make_shared<BatchSpanProcessor>(std::move(*exporter), batch);

  std::optional<Error> env_error;
  Resource resource = Merge(DefaultResource(), ResourceFromEnvironment(&env_error));
  // A malformed environment entry is reported but does not stop the setup; the good entries are
  // still used.
  if (env_error) HandleError(*env_error);
  resource = Merge(std::move(resource), ResourceFromTags(config.Tags));

  ProviderOptions options;
  options.sampler = ParentBased(std::move(sampler));
  options.resource = std::move(resource);
  options.processors.push_back(std::move(processor));
  // Runs after the defaults are set, so WithSampler replaces the ParentBased wrapper and
  // WithResource the whole merged resource, while WithSpanProcessor adds to the batching
  // processor.
  for (const auto& opt : extra) opt(options);
  auto provider = std::make_shared<TracerProvider>(std::move(options));

  // Passes a copy, since the provider is still needed for the result below.
  SetTracerProvider(provider);
  SetTextMapPropagator(NewTraceContextPropagator());
  return ServiceTracer{GetTracer(config.ServiceName), std::move(provider)};
}

}  // namespace pkg::tracing
