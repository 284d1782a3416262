// Sampling decisions, with the same rules as OpenTelemetry's samplers so that
// services sharing a trace agree on which traces are kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

enum class SamplingDecision : uint8_t {
  kDrop,             // not recorded, not exported; the context still propagates
  kRecordOnly,       // recorded, not exported
  kRecordAndSample,  // recorded and exported
};

struct SamplingParameters {
  // The parent's span context; invalid for a new trace.
  const SpanContext& parent;
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingDecision ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

using SamplerPtr = std::shared_ptr<const Sampler>;

SamplerPtr AlwaysSample();
SamplerPtr NeverSample();
// Samples a trace when the low 63 bits of its ID, read big-endian from the
// last 8 bytes, fall under fraction * 2^63. Fraction >= 1 samples everything
// (and is AlwaysSample); fraction <= 0 (or NaN) samples nothing.
SamplerPtr TraceIDRatioBased(double fraction);

// Follows the parent's sampled flag and asks `root` for spans without a
// parent. The four parent cases may be replaced (defaults: sampled parent ->
// AlwaysSample, unsampled parent -> NeverSample).
struct ParentBasedOptions {
  SamplerPtr remote_parent_sampled;
  SamplerPtr remote_parent_not_sampled;
  SamplerPtr local_parent_sampled;
  SamplerPtr local_parent_not_sampled;
};
SamplerPtr ParentBased(SamplerPtr root, ParentBasedOptions options = {});

}  // namespace pkg::tracing
