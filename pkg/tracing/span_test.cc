/*
 * Exercises the tracing API end to end against a processor that keeps ended spans in memory.
 * Install builds a provider from a sampler and that processor and makes it the process-wide one,
 * GetTracer("...").Start then creates spans through it, and the assertions read back what the
 * processor received. A span arrives there only when it ends, so the tests close a scope or call
 * End before reading, and the list is in order of ending, not of starting. The provider is global
 * state, which is why TearDown clears it. The last test needs no provider and checks ID generation
 * alone.
 */
#include <gtest/gtest.h>

#include <set>

#include "pkg/tracing/ids.h"
#include "pkg/tracing/provider.h"
#include "pkg/tracing/sampler.h"
#include "pkg/tracing/span_data.h"
#include "pkg/tracing/testing/memory_processor.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {
namespace {

class Spans : public ::testing::Test {
 protected:
  void Install(SamplerPtr sampler) {
    processor_ = std::make_shared<testing::MemoryProcessor>();
    // The fixture keeps its own reference to the processor, so a test can still read the spans
    // after the provider has been shut down.
    const ProviderOption opts[] = {WithSampler(std::move(sampler)), WithSpanProcessor(processor_)};
    provider_ = NewTracerProvider(opts);
    SetTracerProvider(provider_);
  }
  // Without this the provider of one test would still be installed in the next, and
  // InertWithoutProvider depends on there being none.
  void TearDown() override { SetTracerProvider(nullptr); }

  std::shared_ptr<testing::MemoryProcessor> processor_;
  std::shared_ptr<TracerProvider> provider_;
};

// Install is not called, so Start takes its early return: the same context comes back with a guard
// around an empty Span. The last two calls check that recording on a span without data does
// nothing.
TEST_F(Spans, InertWithoutProvider) {
  Context ctx = Context::Background();
  auto [child, guard] = GetTracer("domain").Start(ctx, "domain.Op");
  EXPECT_FALSE(guard->IsRecording());
  EXPECT_FALSE(guard->GetSpanContext().IsValid());
  EXPECT_FALSE(SpanFromContext(child).data()) << "no span is put into the context";
  guard->SetAttribute("k", "v");
  guard->RecordError(Error("boom"));
}

TEST_F(Spans, ParentageAttributesAndStatus) {
  Install(ParentBased(AlwaysSample()));
  Tracer tracer = GetTracer("domain");
  SpanID root_id, child_id;
  {
    // The guard lives in the outer block and the child's guard in the inner one, so the child ends
    // first and becomes spans[0], the root spans[1].
    auto [ctx, root] = tracer.Start(Context::Background(), "root", SpanKind::kServer);
    root_id = root->GetSpanContext().span_id;
    {
      auto [cctx, child] = tracer.Start(ctx, "child");
      child_id = child->GetSpanContext().span_id;
      child->SetAttribute("k", "first");
      child->SetAttribute("k", "second");  // the last value wins
      child->SetAttribute("n", 7);
      child->SetAttribute("ok", true);
      child->SetAttribute("ratio", 0.5);
      child->RecordError(Error("resize: bad image"));
      EXPECT_EQ(SpanFromContext(cctx).GetSpanContext().span_id, child_id);
    }
    root->SetStatusOk();
    // SetStatus returns early once the status is Ok, so neither the code nor the description
    // changes; the empty status_message below confirms it.
    root->SetStatusError("too late: Ok is final");
  }
  auto spans = processor_->Spans();
  ASSERT_EQ(spans.size(), 2u);
  const SpanData& child = *spans[0];
  const SpanData& root = *spans[1];
  EXPECT_EQ(child.name, "child");
  EXPECT_EQ(child.scope, "domain");
  EXPECT_EQ(child.parent_span_id, root_id);
  EXPECT_EQ(child.context.trace_id, root.context.trace_id);
  EXPECT_FALSE(root.parent_span_id.IsValid());
  EXPECT_EQ(root.kind, SpanKind::kServer);
  // Five SetAttribute calls leave four entries, because the second "k" overwrites the first in
  // place. "k" therefore keeps index 0 and "n" follows at index 1.
  ASSERT_EQ(child.attributes.size(), 4u);
  EXPECT_EQ(std::get<std::string>(child.attributes[0].value), "second");
  EXPECT_EQ(std::get<int64_t>(child.attributes[1].value), 7);
  EXPECT_EQ(child.status, StatusCode::kError);
  EXPECT_EQ(child.status_message, "resize: bad image");
  ASSERT_EQ(child.events.size(), 1u);
  EXPECT_EQ(child.events[0].name, "exception");
  EXPECT_EQ(root.status, StatusCode::kOk);
  EXPECT_EQ(root.status_message, "");
  // The child's interval lies within the root's. Equal times are accepted, since two readings of
  // the clock may return the same value.
  EXPECT_LE(root.start_unix_nano, child.start_unix_nano);
  EXPECT_GE(root.end_unix_nano, child.end_unix_nano);
}

TEST_F(Spans, EndsOnceAndFreezes) {
  Install(AlwaysSample());
  auto [ctx, guard] = GetTracer("t").Start(Context::Background(), "op");
  // A copied handle shares its SpanData with the guard, so ending the copy also ends the span the
  // guard holds.
  Span span = guard.span();
  span.End();
  span.SetAttribute("late", "ignored");
  span.SetStatusError("ignored");
  span.End();
  // Move assignment calls End on the span held so far before replacing it, which makes this the
  // third End on the same data.
  guard = SpanGuard();  // ends again through the guard: still once
  auto spans = processor_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0]->attributes.empty());
  EXPECT_EQ(spans[0]->status, StatusCode::kUnset);
}

TEST_F(Spans, GuardEndsOnEveryExitPath) {
  Install(AlwaysSample());
  // The guard is destroyed on the early return, on the normal return and, in the try block below,
  // during stack unwinding. The spans end one after another, so "failing", "fine" and "thrown"
  // have indexes 0, 1 and 2.
  auto op = [](bool fail) -> Status {
    auto [ctx, span] = GetTracer("t").Start(Context::Background(), fail ? "failing" : "fine");
    if (fail) return Fail("broken");
    return Ok();
  };
  (void)op(true);
  (void)op(false);
  try {
    auto [ctx, span] = GetTracer("t").Start(Context::Background(), "thrown");
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
  auto spans = processor_->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]->name, "failing");
  EXPECT_EQ(spans[2]->name, "thrown");
}

TEST_F(Spans, UnsampledSpansPropagateButAreNotExported) {
  // With ratio 0 the root is dropped, and ParentBased makes the child follow its unsampled parent.
  // Start still gives both spans IDs and puts them into the context, so the trace ID carries on.
  Install(ParentBased(TraceIDRatioBased(0)));
  auto [ctx, root] = GetTracer("t").Start(Context::Background(), "root");
  auto [cctx, child] = GetTracer("t").Start(ctx, "child");
  SpanContext r = root->GetSpanContext(), c = child->GetSpanContext();
  EXPECT_TRUE(r.IsValid());
  EXPECT_FALSE(r.IsSampled());
  EXPECT_FALSE(root->IsRecording());
  EXPECT_EQ(c.trace_id, r.trace_id) << "the child stays in the unsampled trace";
  EXPECT_FALSE(c.IsSampled());
  // The guards would end the spans only after the last check, so they are ended by hand first.
  root.span().End();
  child.span().End();
  EXPECT_TRUE(processor_->Spans().empty());
}

TEST_F(Spans, ShutDownProviderStartsInertSpans) {
  Install(AlwaysSample());
  ASSERT_TRUE(provider_->Shutdown());
  EXPECT_EQ(processor_->shutdowns(), 1);
  // The second call still reports success but does not reach the processor again.
  ASSERT_TRUE(provider_->Shutdown());
  EXPECT_EQ(processor_->shutdowns(), 1) << "shutdown runs once";
  auto [ctx, span] = GetTracer("t").Start(Context::Background(), "after");
  EXPECT_FALSE(span->IsRecording());
}

TEST_F(Spans, AttributeCountIsBounded) {
  Install(AlwaysSample());
  {
    auto [ctx, span] = GetTracer("t").Start(Context::Background(), "wide");
    // The 200 keys are distinct, k0 to k199, so none replaces another: the first
    // kMaxAttributesPerSpan are stored and each later one only raises the dropped count.
    for (int i = 0; i < 200; ++i) span->SetAttribute("k" + std::to_string(i), int64_t{i});
  }
  auto spans = processor_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->attributes.size(), kMaxAttributesPerSpan);
  EXPECT_EQ(spans[0]->dropped_attributes, 200 - kMaxAttributesPerSpan);
}

TEST(IDs, RandomValidAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    TraceID t = NewTraceID();
    ASSERT_TRUE(t.IsValid());
    // insert reports false for a text already in the set, so a single repeat among the 1000 IDs
    // fails the test.
    ASSERT_TRUE(seen.insert(t.Hex()).second);
  }
}

}  // namespace
}  // namespace pkg::tracing
