/*
 * Implements the samplers that decide whether a new span is recorded and exported. Parent picks
 * one of its delegates by the parent span context and passes the same parameters on, while Fixed
 * and Ratio decide by themselves. The samplers do not change after construction, so one instance
 * can be shared between threads and providers.
 */
#include "pkg/tracing/sampler.h"

#include <cmath>

#include "pkg/core/format.h"

namespace pkg::tracing {
namespace {

class Fixed final : public Sampler {
 public:
  explicit Fixed(bool sample) : sample_(sample) {}
  SamplingDecision ShouldSample(const SamplingParameters&) const override {
    return sample_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override {
    return sample_ ? "AlwaysOnSampler" : "AlwaysOffSampler";
  }

 private:
  bool sample_;
};

class Ratio final : public Sampler {
 public:
  // Expects a fraction from 0 up to 1, as TraceIDRatioBased ensures; converting a negative or NaN
  // value to uint64_t would be undefined. A fraction of 0.25 gives a bound of 2^61.
  explicit Ratio(double fraction)
      : fraction_(fraction),
        bound_(static_cast<uint64_t>(fraction * 9223372036854775808.0 /* 2^63 */)) {}

  SamplingDecision ShouldSample(const SamplingParameters& p) const override {
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    // The shift drops the lowest bit, leaving 63 bits to match the bound's scale. With 0.25, a low
    // half of 0x4000000000000000 becomes 2^61, which is not below the bound, so the trace is
    // dropped. A bound of 0 drops everything.
    return (x >> 1) < bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "TraceIDRatioBased{%g}", fraction_);
    return buf;
  }

 private:
  double fraction_;
  uint64_t bound_;
};

class Parent final : public Sampler {
 public:
  // Fills each empty case, so ShouldSample and Description can dereference all four without
  // checks.
  Parent(SamplerPtr root, ParentBasedOptions o) : root_(std::move(root)), o_(std::move(o)) {
    if (!o_.remote_parent_sampled) o_.remote_parent_sampled = AlwaysSample();
    if (!o_.remote_parent_not_sampled) o_.remote_parent_not_sampled = NeverSample();
    if (!o_.local_parent_sampled) o_.local_parent_sampled = AlwaysSample();
    if (!o_.local_parent_not_sampled) o_.local_parent_not_sampled = NeverSample();
  }

  SamplingDecision ShouldSample(const SamplingParameters& p) const override {
    // An invalid parent means a new trace, the only case in which the root is asked.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    const Sampler* s;
    if (p.parent.remote) {
      s = p.parent.IsSampled() ? o_.remote_parent_sampled.get()
                               : o_.remote_parent_not_sampled.get();
    } else {
      s = p.parent.IsSampled() ? o_.local_parent_sampled.get() : o_.local_parent_not_sampled.get();
    }
    return s->ShouldSample(p);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:" + o_.remote_parent_sampled->Description() +
           ",remoteParentNotSampled:" + o_.remote_parent_not_sampled->Description() +
           ",localParentSampled:" + o_.local_parent_sampled->Description() +
           ",localParentNotSampled:" + o_.local_parent_not_sampled->Description() + "}";
  }

 private:
  SamplerPtr root_;
  ParentBasedOptions o_;
};

}  // namespace

SamplerPtr AlwaysSample() {
  // One shared instance; initialization of a function-local static is thread-safe.
  static const SamplerPtr s = std::make_shared<Fixed>(true);
  return s;
}

SamplerPtr NeverSample() {
  static const SamplerPtr s = std::make_shared<Fixed>(false);
  return s;
}

SamplerPtr TraceIDRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  // Written as a negation because comparisons with NaN are false: a test for fraction <= 0 would
  // let NaN through to the conversion in Ratio.
  if (!(fraction > 0)) fraction = 0;  // negative and NaN sample nothing
  return std::make_shared<Ratio>(fraction);
}

SamplerPtr ParentBased(SamplerPtr root, ParentBasedOptions options) {
  // Parent calls root_ without a null check, so a missing root is replaced here.
  if (!root) root = AlwaysSample();
  return std::make_shared<Parent>(std::move(root), std::move(options));
}

}  // namespace pkg::tracing
