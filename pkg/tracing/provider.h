// The tracer provider: sampler, resource and span processors behind the
// named tracers, and the process-wide slot that holds it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/tracing/sampler.h"
#include "pkg/tracing/span_data.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

// What a provider's spans share. Read-only after construction except for
// `shut_down`.
struct ProviderCore {
  Resource resource;
  SamplerPtr sampler;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  std::atomic<bool> shut_down{false};
};

struct ProviderOptions {
  SamplerPtr sampler;  // default: ParentBased(AlwaysSample())
  Resource resource;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};
using ProviderOption = std::function<void(ProviderOptions&)>;

ProviderOption WithSampler(SamplerPtr sampler);
ProviderOption WithResource(Resource resource);
// Adds a processor; every sampled span that ends is handed to each.
ProviderOption WithSpanProcessor(std::shared_ptr<SpanProcessor> processor);

class TracerProvider {
 public:
  explicit TracerProvider(ProviderOptions options);
  // Shuts the processors down if Shutdown was not called.
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // Exports what the processors hold now; waits at most until ctx's deadline.
  Status ForceFlush(const Context& ctx);
  // Flushes and stops every processor (once; later calls return Ok). Spans
  // started afterwards are inert. Errors of the processors are joined by "; ".
  Status Shutdown();

  const Resource& resource() const { return core_->resource; }
  const SamplerPtr& sampler() const { return core_->sampler; }
  const std::shared_ptr<const ProviderCore>& core() const { return core_const_; }

 private:
  std::shared_ptr<ProviderCore> core_;
  std::shared_ptr<const ProviderCore> core_const_;
};

std::shared_ptr<TracerProvider> NewTracerProvider(std::span<const ProviderOption> options);

// Installs `provider` process-wide (null restores the inert default).
// Installed providers are kept alive for the life of the process so that a
// span may start while another thread replaces the provider.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// The installed provider, null when tracing is off.
std::shared_ptr<TracerProvider> GetTracerProvider();

namespace internal {
// The core of the installed provider, or null. The pointee lives for the
// life of the process.
const ProviderCore* CurrentCore();
}  // namespace internal

}  // namespace pkg::tracing
