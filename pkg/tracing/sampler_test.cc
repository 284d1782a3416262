/*
 * Checks the ratio sampler at its exact boundaries and on random IDs, then the parent-based
 * sampler's choice between parent and root. The helpers build a trace ID from two halves and
 * reduce a decision to a bool, so each table row needs only its inputs and the expected answer.
 */
#include "pkg/tracing/sampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/tracing/ids.h"

namespace pkg::tracing {
namespace {

// Stores both halves big-endian, high in bytes 0 to 7 and low in bytes 8 to 15, the order in which
// the sampler reads them back. A low of 1 sets only byte 15.
TraceID IDWithLow(uint64_t low, uint64_t high = 0xffffffffffffffff) {
  TraceID id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[7 - i] = static_cast<uint8_t>(high >> (8 * i));
    id.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  }
  return id;
}

// The default parent is invalid, which stands for a new trace. kRecordOnly would count as not
// sampled.
bool Sampled(const Sampler& s, const TraceID& id, const SpanContext& parent = {}) {
  return s.ShouldSample({parent, id, "op", SpanKind::kInternal}) ==
         SamplingDecision::kRecordAndSample;
}

TEST(TraceIDRatioBased, DecidesOnTheLow63BitsOfTheID) {
  struct Case {
    double ratio;
    uint64_t low;
    bool sampled;
  };
  // The zero ID gives the smallest x, so ratios 0, -1 and NaN must drop even that one. The
  // all-ones ID gives the largest, 2^63 - 1, and ratios 1 and 7 must still keep it.
  const Case cases[] = {
      {0.5, 0x7fffffffffffffff, true},   // x = 2^62 - 1 < 2^62
      {0.5, 0x7ffffffffffffffe, true},   // the lowest bit does not count
      {0.5, 0x8000000000000000, false},  // x = 2^62, not below the bound
      {0.5, 0xffffffffffffffff, false},
      {0.5, 0, true},
      {0.25, 0x3fffffffffffffff, true},
      {0.25, 0x4000000000000000, false},
      {0, 0, false},
      {-1, 0, false},
      {NAN, 0, false},
      {1, 0xffffffffffffffff, true},
      {7, 0xffffffffffffffff, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ratio " << c.ratio << " low " << std::hex << c.low);
    EXPECT_EQ(Sampled(*TraceIDRatioBased(c.ratio), IDWithLow(c.low)), c.sampled);
    // The high half of the ID never matters.
    EXPECT_EQ(Sampled(*TraceIDRatioBased(c.ratio), IDWithLow(c.low, 0)), c.sampled);
  }
}

TEST(TraceIDRatioBased, SamplesTheRequestedShareOfRandomIDs) {
  auto s = TraceIDRatioBased(0.3);
  int n = 0;
  for (int i = 0; i < 20000; ++i) n += Sampled(*s, NewTraceID());
  // The standard deviation of the share is sqrt(0.3 * 0.7 / 20000), about 0.003, so a tolerance of
  // 0.03 leaves random failures practically impossible.
  EXPECT_NEAR(n / 20000.0, 0.3, 0.03);
}

TEST(ParentBased, FollowsTheParentAndAsksTheRootForNewTraces) {
  SpanContext none;
  auto make = [](bool remote, bool sampled) {
    SpanContext sc;
    // Both IDs are filled in to make the context valid; otherwise the sampler would ask the root
    // and ignore the flags.
    sc.trace_id = NewTraceID();
    sc.span_id = NewSpanID();
    sc.remote = remote;
    sc.flags = sampled ? kFlagSampled : 0;
    return sc;
  };
  struct Case {
    const char* name;
    SamplerPtr root;
    SpanContext parent;
    bool sampled;
  };
  // In the rows with a parent, the root would decide the opposite of the expected result, so a
  // pass shows that the root was not followed.
  const Case cases[] = {
      {"no parent, root samples", AlwaysSample(), none, true},
      {"no parent, root drops", NeverSample(), none, false},
      {"remote sampled parent wins over root", NeverSample(), make(true, true), true},
      {"remote unsampled parent wins over root", AlwaysSample(), make(true, false), false},
      {"local sampled parent", TraceIDRatioBased(0), make(false, true), true},
      {"local unsampled parent", AlwaysSample(), make(false, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sampled(*ParentBased(c.root), NewTraceID(), c.parent), c.sampled);
  }
  // Only the root is given, so the text also shows the defaults put in for the four parent cases.
  EXPECT_EQ(ParentBased(TraceIDRatioBased(0.5))->Description(),
            "ParentBased{root:TraceIDRatioBased{0.5},remoteParentSampled:AlwaysOnSampler,"
            "remoteParentNotSampled:AlwaysOffSampler,localParentSampled:AlwaysOnSampler,"
            "localParentNotSampled:AlwaysOffSampler}");
}

}  // namespace
}  // namespace pkg::tracing
