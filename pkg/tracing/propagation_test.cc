/*
 * Exercises the trace-context header parsers, the metadata carrier and the propagator. Two tables
 * feed strings straight to the parsers, while the fixture tests follow the whole path: Extract
 * reads headers from a carrier into a Context, a span may be started from it, and Inject writes
 * headers into an empty Metadata. The propagator and the tracer provider sit in process-wide
 * slots, so tests that install either one use the fixture, whose TearDown empties both.
 */
#include "pkg/tracing/propagation.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/tracing/provider.h"
#include "pkg/tracing/sampler.h"

namespace pkg::tracing {
namespace {

constexpr std::string_view kTid = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSid = "00f067aa0ba902b7";

// Joins the fields with dashes and checks nothing, so the tables can build malformed headers as
// easily as good ones.
std::string TP(std::string_view version, std::string_view tid, std::string_view sid,
               std::string_view flags) {
  return std::string(version) + "-" + std::string(tid) + "-" + std::string(sid) + "-" +
         std::string(flags);
}

TEST(TraceParent, ParseTable) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
    // Rows with valid == false leave this out; the loop moves on before comparing it.
    bool sampled = false;
  };
  const std::string tp01 = TP("00", kTid, kSid, "01");
  const Case cases[] = {
      {"sampled", tp01, true, true},
      {"not sampled", TP("00", kTid, kSid, "00"), true, false},
      {"unknown flag bits are dropped", TP("00", kTid, kSid, "fe"), true, false},
      {"future version with more fields", TP("cc", kTid, kSid, "01") + "-what-the-future", true,
       true},
      {"future version, exact length", TP("01", kTid, kSid, "01"), true, true},
      {"version ff is invalid", TP("ff", kTid, kSid, "01"), false},
      {"version 00 with trailing data", tp01 + "-00", false},
      {"future version, no dash after flags", TP("01", kTid, kSid, "01") + "x", false},
      {"upper-case hex", TP("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSid, "01"), false},
      {"all-zero trace ID", TP("00", std::string(32, '0'), kSid, "01"), false},
      {"all-zero span ID", TP("00", kTid, std::string(16, '0'), "01"), false},
      {"short trace ID", TP("00", kTid.substr(1), kSid, "01"), false},
      {"non-hex flags", TP("00", kTid, kSid, "0g"), false},
      {"wrong separator", "00_" + std::string(kTid) + "-" + std::string(kSid) + "-01", false},
      {"empty", "", false},
      {"blank padded", " " + tp01, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = ParseTraceParent(c.value);
    // ASSERT rather than EXPECT: a mismatch ends the test here, so the dereferences below run only
    // on a parsed value.
    ASSERT_EQ(sc.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(sc->trace_id.Hex(), kTid);
    EXPECT_EQ(sc->span_id.Hex(), kSid);
    // Only the lowest flag bit counts as sampled: "fe" is 11111110 in binary, so that row parses
    // but is not sampled.
    EXPECT_EQ(sc->IsSampled(), c.sampled);
  }
}

TEST(TraceState, ParseTable) {
  struct Case {
    std::string value;
    // nullopt means the whole list is rejected, not just the offending member; otherwise this is
    // the normalised text with blanks and empty members removed.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" a=1 ,\t,b=2 ", "a=1,b=2"},  // blanks and empty members are allowed
      {"tenant@vendor=x", "tenant@vendor=x"},
      {"1tenant@vendor=x", "1tenant@vendor=x"},
      {"a=1,a=2", std::nullopt},                 // duplicate key
      {"A=1", std::nullopt},                     // upper-case key
      {"a", std::nullopt},                       // no value
      {"a=", std::nullopt},                      // empty value
      {"a=b=c", std::nullopt},                   // "=" inside the value
      {"a=x ", "a=x"},                           // trailing blank is OWS around the member
      {"t@verylongvendorname=x", std::nullopt},  // system ID longer than 14
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseTraceState(c.value), c.want);
  }
  std::string many;
  // Builds k0=v to k32=v, 33 members. The keys all differ, so the count is the only ground for
  // rejecting the list, not a duplicate.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_EQ(ParseTraceState(many), std::nullopt) << "more than 32 members";
}

TEST(MetadataCarrier, SetReplacesAllEntriesOfTheKey) {
  // Two entries differ from each other only in the case of the key. Set must match both and leave
  // a single one, keeping the unrelated entry in front.
  Metadata md = {{"x-request-id", "r1"}, {"traceparent", "old"}, {"TraceParent", "older"}};
  MetadataCarrier c(md);
  c.Set("traceparent", "new");
  EXPECT_EQ(c.Get("TRACEPARENT"), "new");
  EXPECT_EQ(md, (Metadata{{"x-request-id", "r1"}, {"traceparent", "new"}}));
  // A key that is not there yet is appended at the end.
  c.Set("tracestate", "a=1");
  EXPECT_EQ(md.back(), (std::pair<std::string, std::string>{"tracestate", "a=1"}));
}

class Propagation : public ::testing::Test {
 protected:
  // Without this reset, a propagator or provider installed by one test would leak into the next,
  // and InertUntilInstalled depends on starting with an empty slot.
  void TearDown() override {
    SetTextMapPropagator(nullptr);
    SetTracerProvider(nullptr);
  }
};

TEST_F(Propagation, InertUntilInstalled) {
  // The transparent std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> headers{
      {"traceparent", TP("00", kTid, kSid, "01")}};
  // The returned view points into the strings of headers, so the map has to outlive the carrier's
  // use. A missing key gives an empty view.
  GetterCarrier carrier([&](std::string_view k) -> std::string_view {
    auto it = headers.find(k);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  });
  Context ctx = GetTextMapPropagator().Extract(Context::Background(), carrier);
  EXPECT_FALSE(SpanFromContext(ctx).GetSpanContext().IsValid());

  SetTextMapPropagator(NewTraceContextPropagator());
  // The same carrier now yields a parent, which shows that the first result came from the empty
  // slot and not from the headers.
  ctx = GetTextMapPropagator().Extract(Context::Background(), carrier);
  SpanContext sc = SpanFromContext(ctx).GetSpanContext();
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.trace_id.Hex(), kTid);
}

TEST_F(Propagation, RoundTripKeepsTraceStateAndDropsABadOne) {
  auto p = NewTraceContextPropagator();
  Metadata in = {{"traceparent", TP("00", kTid, kSid, "01")}, {"tracestate", "a=1, b=2"}};
  Context ctx = p->Extract(Context::Background(), MetadataCarrier(in));
  Metadata out;
  MetadataCarrier oc(out);
  p->Inject(ctx, oc);
  EXPECT_EQ(oc.Get("traceparent"), TP("00", kTid, kSid, "01"));
  // The blank after the comma is gone: the list is written back in its normalised form, not copied
  // from the input.
  EXPECT_EQ(oc.Get("tracestate"), "a=1,b=2");

  // Entry 1 is the tracestate; the repeated key makes the list invalid while the traceparent stays
  // good.
  in[1].second = "a=1,a=2";
  ctx = p->Extract(Context::Background(), MetadataCarrier(in));
  SpanContext sc = SpanFromContext(ctx).GetSpanContext();
  EXPECT_TRUE(sc.IsValid()) << "a bad tracestate does not discard the traceparent";
  EXPECT_EQ(sc.trace_state, "");
}

TEST_F(Propagation, ChildSpanIsInjectedWithItsOwnID) {
  // With no options the sampler is ParentBased(AlwaysSample()), so the child follows the remote
  // parent's sampled flag.
  SetTracerProvider(NewTracerProvider({}));  // no processors: nothing exported
  auto p = NewTraceContextPropagator();
  Metadata in = {{"traceparent", TP("00", kTid, kSid, "01")}};
  Context ctx = p->Extract(Context::Background(), MetadataCarrier(in));
  auto [child, span] = GetTracer("t").Start(ctx, "op");
  Metadata out;
  MetadataCarrier oc(out);
  // Injects from child, not ctx: ctx still carries the remote parent, and its span ID would be
  // sent instead.
  p->Inject(child, oc);
  auto sc = ParseTraceParent(oc.Get("traceparent"));
  ASSERT_TRUE(sc);
  // The child stays in the caller's trace but gets a new span ID, the one that the next service
  // will see as its parent.
  EXPECT_EQ(sc->trace_id.Hex(), kTid);
  EXPECT_NE(sc->span_id.Hex(), kSid);
  EXPECT_EQ(sc->span_id, span->GetSpanContext().span_id);
  EXPECT_TRUE(sc->IsSampled());
}

}  // namespace
}  // namespace pkg::tracing
