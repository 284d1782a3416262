// Cost of spans on the request path.
//
//   BM_InertSpan                 tracing off: Start + End of a span
//   BM_UnsampledSpan             tracing on, trace not sampled (ratio 0)
//   BM_SampledSpanThreeAttrs     tracing on, sampled, three attributes, queued
//                                to the batching processor (exporter discards);
//                                with the service's queue and with a queue
//                                large enough that nothing is dropped
//   BM_SampledSpanToCollector    the same with the OTLP exporter sending to an
//                                in-process collector on loopback
//   BM_ServerSpanWithTraceparent the HTTP helper: extract "traceparent" and
//                                start the server span, record the status
//
// "dropped" counts spans the full queue turned away (they cost less than a
// queued one, so a run with drops understates the queued cost).
#include <benchmark/benchmark.h>

#include <map>

#include "pkg/tracing/batch_processor.h"
#include "pkg/tracing/http_server.h"
#include "pkg/tracing/propagation.h"
#include "pkg/tracing/provider.h"
#include "pkg/tracing/setup.h"
#include "pkg/tracing/testing/otlp_receiver.h"
#include "pkg/tracing/tracing.h"

namespace {

using namespace pkg::tracing;

class DiscardExporter final : public SpanExporter {
 public:
  pkg::Status Export(const pkg::Context&, std::span<const SpanPtr>) override { return pkg::Ok(); }
  pkg::Status Shutdown() override { return pkg::Ok(); }
};

struct Installed {
  std::shared_ptr<TracerProvider> provider;
  std::shared_ptr<BatchSpanProcessor> processor;
};

Installed InstallDiscarding(SamplerPtr sampler, size_t queue = 2048) {
  Installed i;
  BatchOptions o;
  o.max_queue_size = queue;
  i.processor = std::make_shared<BatchSpanProcessor>(std::make_unique<DiscardExporter>(), o);
  const ProviderOption opts[] = {WithSampler(std::move(sampler)), WithSpanProcessor(i.processor)};
  i.provider = NewTracerProvider(opts);
  SetTracerProvider(i.provider);
  return i;
}

void Uninstall(benchmark::State& state, Installed& i) {
  SetTracerProvider(nullptr);
  (void)i.provider->Shutdown();
  if (i.processor) state.counters["dropped"] = static_cast<double>(i.processor->dropped());
}

void BM_InertSpan(benchmark::State& state) {
  SetTracerProvider(nullptr);
  const Tracer tracer = GetTracer("domain");
  const pkg::Context ctx = pkg::Context::Background();
  for (auto _ : state) {
    auto started = tracer.Start(ctx, "domain.GetUserByID");
    benchmark::DoNotOptimize(started);
  }
}
BENCHMARK(BM_InertSpan);

void BM_UnsampledSpan(benchmark::State& state) {
  Installed i = InstallDiscarding(ParentBased(TraceIDRatioBased(0)));
  const Tracer tracer = GetTracer("domain");
  const pkg::Context ctx = pkg::Context::Background();
  for (auto _ : state) {
    auto started = tracer.Start(ctx, "domain.GetUserByID");
    benchmark::DoNotOptimize(started);
  }
  Uninstall(state, i);
}
BENCHMARK(BM_UnsampledSpan);

void SampledLoop(benchmark::State& state) {
  const Tracer tracer = GetTracer("newTracer");
  const pkg::Context ctx = pkg::Context::Background();
  int64_t n = 0;
  for (auto _ : state) {
    auto [sctx, span] = tracer.Start(ctx, "repository.UploadFile");
    span->SetAttribute("bucket", "records");
    span->SetAttribute("size", ++n);
    span->SetAttribute("multipart", true);
  }
}

void BM_SampledSpanThreeAttrs(benchmark::State& state) {
  static Installed i;
  if (state.thread_index() == 0) {
    i = InstallDiscarding(AlwaysSample(), static_cast<size_t>(state.range(0)));
  }
  SampledLoop(state);
  if (state.thread_index() == 0) Uninstall(state, i);
}
// queue:2048 is the service's setting; the large queue keeps every span
// queued, so that drops cannot flatter the figure.
BENCHMARK(BM_SampledSpanThreeAttrs)
    ->ArgName("queue")
    ->Arg(2048)
    ->Arg(1 << 22)
    ->Threads(1)
    ->Threads(2);

void BM_SampledSpanToCollector(benchmark::State& state) {
  auto receiver = testing::OtlpReceiver::Start("127.0.0.1:0");
  if (!receiver) {
    state.SkipWithError(receiver.error().Text().c_str());
    return;
  }
  auto cfg = NewConfig("bench", "1", "127.0.0.1");
  cfg->AgentPort = (*receiver)->port();
  auto tracer = NewTracer(pkg::Context::Background(), *cfg, AlwaysSample());
  SampledLoop(state);
  SetTracerProvider(nullptr);
  SetTextMapPropagator(nullptr);
  (void)tracer->provider->Shutdown();
  state.counters["received"] = static_cast<double>((*receiver)->SpanCount());
}
BENCHMARK(BM_SampledSpanToCollector);

void BM_ServerSpanWithTraceparent(benchmark::State& state) {
  Installed i = InstallDiscarding(ParentBased(TraceIDRatioBased(0.5)));
  SetTextMapPropagator(NewTraceContextPropagator());
  std::map<std::string, std::string, std::less<>> headers = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  GetterCarrier carrier([&](std::string_view k) -> std::string_view {
    auto it = headers.find(k);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  });
  const pkg::Context ctx = pkg::Context::Background();
  for (auto _ : state) {
    auto [rctx, span] = StartServerSpan(ctx, carrier, "POST", "/v2/uppy/s3/multipart",
                                        {.server_name = "upload-quorvel"});
    EndServerSpan(span.span(), 200);
  }
  SetTextMapPropagator(nullptr);
  Uninstall(state, i);
}
BENCHMARK(BM_ServerSpanWithTraceparent);

}  // namespace

BENCHMARK_MAIN();
