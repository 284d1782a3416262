// End-to-end tests of the tracer against an in-process OTLP collector on the
// fixed collector port 4317 of a loopback address.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pkg/config/common.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/testing/captured_log.h"
#include "pkg/tracing/grpc_client.h"
#include "pkg/tracing/grpc_interceptor.h"
#include "pkg/tracing/http_server.h"
#include "pkg/tracing/propagation.h"
#include "pkg/tracing/setup.h"
#include "pkg/tracing/startup.h"
#include "pkg/tracing/testing/otlp_receiver.h"
#include "test/support/process.h"

namespace pkg::tracing {
namespace {

using namespace std::chrono_literals;
using testing::OtlpReceiver;
using testing::ReceivedSpan;

// The expected values of the incoming IDs are kept as hex text because the tests compare them with
// hex strings, both in received spans and in parsed headers.
constexpr std::string_view kIncomingTraceID = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kIncomingSpanID = "00f067aa0ba902b7";

// Headers of an incoming request, looked up by lower-case name.
struct Headers {
  std::map<std::string, std::string, std::less<>> values;
  // The lambda captures this and returns views into the map, so the Headers object must outlive
  // the carrier and stay unmodified while a view is in use. A missing name gives an empty view,
  // which ParseTraceParent rejects as too short.
  auto Carrier() const {
    return GetterCarrier([this](std::string_view k) -> std::string_view {
      auto it = values.find(k);
      return it == values.end() ? std::string_view() : std::string_view(it->second);
    });
  }
};

// Builds a version 00 header of 2+1+32+1+16+1+2 = 55 characters, the exact length ParseTraceParent
// demands for that version. Only the last field differs between a sampled and an unsampled caller.
std::string IncomingTraceParent(bool sampled) {
  return "00-" + std::string(kIncomingTraceID) + "-" + std::string(kIncomingSpanID) +
         (sampled ? "-01" : "-00");
}

// Gives each test its own collector, settings and captured log. The provider, propagator, error
// handler and environment are process-wide, so they are reset after each test instead of being
// owned by the fixture.
class Tracing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = OtlpReceiver::StartOnCollectorPort();
    // A fatal failure here makes gtest skip the test body, so the tests can use receiver_ without
    // a null check.
    ASSERT_TRUE(r) << r.error().Text();
    receiver_ = std::move(*r);
    settings_.IsEnabled = true;
    settings_.Host = receiver_->host();  // the port is always 4317
    settings_.ApplicationName = "svc";
    // With ratio 1 each new trace is sampled, so tests can expect exact span counts. SamplingRules
    // overrides it.
    settings_.SamplerTraceIDRatioBased = 1;
  }
  void TearDown() override {
    // Tests in one process share these globals. Without the reset, a test that expects tracing to
    // be off would see the provider or propagator an earlier test installed.
    SetTracerProvider(nullptr);
    SetTextMapPropagator(nullptr);
    SetErrorHandler(nullptr);
    unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    unsetenv("OTEL_SERVICE_NAME");
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failed start the caller gets a default guard and the test goes on, already marked as
  // failed.
  TracingShutdown Start(std::string_view version = "2.0") {
    auto t = StartTracing(settings_, log_.logger(), version);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? std::move(*t) : TracingShutdown();
  }

  // One request through the layers the way the service runs them: the server
  // span, the upload session service and the repository, the registration
  // with the catalogue and the audit report, both over traced gRPC calls.
  // Returns the metadata the catalogue call would carry.
  Metadata ServeCompleteUpload(const Headers& headers, int status = 200) {
    // The request ID is put into the outgoing metadata before any span starts, so every context
    // derived below inherits it and the catalogue call can be checked for both the ID and the
    // trace context.
    Context ctx =
        Context::Background().WithValue(kOutgoingMetadata, Metadata{{"x-request-id", "r1"}});
    // Continues the caller's trace if the headers carry a valid traceparent, and starts a new one
    // otherwise. All later spans descend from rctx.
    auto [rctx, server] = StartServerSpan(
        ctx, headers.Carrier(), "POST", "/v2/uppy/s3/multipart/:uploadId/complete",
        {.server_name = "upload-quorvel", .path = "/v2/uppy/s3/multipart/u1/complete"});
    Metadata sent;
    {
      // Spans end when their holders leave the block, in reverse order of declaration, so the
      // repository span ends before the domain span that is its parent.
      auto [dctx, d] = GetTracer("newTracer").Start(rctx, "domain.CompleteMultipartUpload");
      auto [sctx, r] = GetTracer("newTracer").Start(dctx, "repository.CompleteMultipartUpload");
    }
    {
      auto [dctx, d] = GetTracer("domain").Start(rctx, "download_stuff.CreateRecord");
      auto [cctx, call] = StartClientSpan(dctx, "/api_video.Api/CreateRecord", "multi:///a:1,b:2");
      // Must be read from cctx, not dctx: the traceparent has to name the client span, so that the
      // remote side becomes its child.
      sent = OutgoingMetadata(cctx);
      EndClientSpan(call.span(), 0, "");
    }
    {
      auto [actx, a] = GetTracer("domain").Start(rctx, "audit.SendAuditMessage");
      auto [cctx, call] =
          StartClientSpan(actx, "/st_audit_service.AuditService/Hit", "multi:///a:1,b:2");
      // Code 14 is gRPC's UNAVAILABLE. This gives the tree one failed call, whose error status and
      // message are checked later, beside the successful one above.
      EndClientSpan(call.span(), 14, "connection refused");
    }
    // Ends the server span last, after its descendants. A sampled request yields seven spans: the
    // server, two for the upload, two for the catalogue and two for the audit.
    EndServerSpan(server.span(), status);
    return sent;
  }

  std::unique_ptr<OtlpReceiver> receiver_;
  config::Tracing settings_;
  pkg::logger::testing::CapturedLog log_{pkg::logger::testing::CaptureConfig("info")};
};

TEST_F(Tracing, ResourceCarriesNameEnvironmentAndVersion) {
  struct Case {
    const char* version_env;
    const char* otel_attrs;
    std::string want_version;
  };
  // The third row sets service.version both ways: the argument 2.0 must win over the environment's
  // 9, while team, which no setting supplies, must pass through.
  const Case cases[] = {
      {"2.0", "", "2.0"},
      {"", "", "svc"},  // VERSION unset: the application name stands in
      {"2.0", "service.version=9,team=media", "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "VERSION=" << c.version_env << " attrs=" << c.otel_attrs);
    setenv("OTEL_RESOURCE_ATTRIBUTES", c.otel_attrs, 1);
    // The receiver accumulates spans over all rows, so each row checks its growth by one and then
    // looks at the last span.
    size_t before = receiver_->SpanCount();
    {
      // The guard is declared before the span and so destroyed after it. In the opposite order the
      // flush would run before the span had ended, and the span would be missing.
      TracingShutdown tracing = Start(c.version_env);
      auto [ctx, span] = GetTracer("domain").Start(Context::Background(), "domain.GetUserByID");
    }  // the guard flushes
    auto spans = receiver_->Spans();
    ASSERT_EQ(spans.size(), before + 1);
    const auto& res = spans.back().resource;
    EXPECT_EQ(res.at("service.name"), "svc");
    EXPECT_EQ(res.at("service.environment"), c.want_version);
    EXPECT_EQ(res.at("service.version"), c.want_version);
    if (std::string_view(c.otel_attrs).find("team") != std::string_view::npos) {
      EXPECT_EQ(res.at("team"), "media");
    }
  }
  EXPECT_TRUE(log_.Has("info", "Tracing enabled"));
}

TEST_F(Tracing, RequestSpanTreeFromServerToAdapters) {
  TracingShutdown tracing = Start();
  Metadata sent = ServeCompleteUpload(Headers{}, 200);
  // Shutdown flushes the pending spans, so the receiver may be read only after it.
  tracing.Shutdown();

  auto spans = receiver_->Spans();
  ASSERT_EQ(spans.size(), 7u);
  std::map<std::string, ReceivedSpan> by_name;
  // Indexing by name loses nothing because the seven names differ. The count is checked first,
  // since a duplicate name would silently overwrite an entry here.
  for (const auto& s : spans) by_name[s.name] = s;
  const ReceivedSpan& server = by_name.at("POST /v2/uppy/s3/multipart/:uploadId/complete");
  // Finds the parent by comparing span IDs and returns its name, or "(none)" if no received span
  // matches. It also checks that the span shares the server's trace.
  auto parent_of = [&](const std::string& name) {
    const ReceivedSpan& s = by_name.at(name);
    EXPECT_EQ(s.trace_id, server.trace_id) << name;
    for (const auto& [n, p] : by_name) {
      if (p.span_id == s.parent_span_id) return n;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(server.parent_span_id, "") << "no incoming trace context: a new trace";
  // In OTLP, span kind 2 is server and 3 is client; status 0 is unset and 2 is error. The
  // successful request therefore leaves the server's status at 0.
  EXPECT_EQ(server.kind, 2);
  EXPECT_EQ(server.scope, "pkg/api/http");
  EXPECT_EQ(server.attributes.at("http.route"), "/v2/uppy/s3/multipart/:uploadId/complete");
  EXPECT_EQ(server.attributes.at("http.response.status_code"), "200");
  EXPECT_EQ(server.attributes.at("server.address"), "upload-quorvel");
  EXPECT_EQ(server.status_code, 0);

  EXPECT_EQ(parent_of("domain.CompleteMultipartUpload"), server.name);
  EXPECT_EQ(by_name.at("domain.CompleteMultipartUpload").scope, "newTracer");
  EXPECT_EQ(parent_of("repository.CompleteMultipartUpload"), "domain.CompleteMultipartUpload");
  EXPECT_EQ(parent_of("download_stuff.CreateRecord"), server.name);
  EXPECT_EQ(by_name.at("download_stuff.CreateRecord").scope, "domain");
  EXPECT_EQ(parent_of("api_video.Api/CreateRecord"), "download_stuff.CreateRecord");
  EXPECT_EQ(parent_of("audit.SendAuditMessage"), server.name);
  EXPECT_EQ(parent_of("st_audit_service.AuditService/Hit"), "audit.SendAuditMessage");

  const ReceivedSpan& call = by_name.at("api_video.Api/CreateRecord");
  EXPECT_EQ(call.kind, 3);
  EXPECT_EQ(call.attributes.at("rpc.system"), "grpc");
  EXPECT_EQ(call.attributes.at("rpc.service"), "api_video.Api");
  EXPECT_EQ(call.attributes.at("rpc.method"), "CreateRecord");
  EXPECT_EQ(call.attributes.at("rpc.grpc.status_code"), "0");
  const ReceivedSpan& hit = by_name.at("st_audit_service.AuditService/Hit");
  EXPECT_EQ(hit.status_code, 2);
  EXPECT_EQ(hit.status_message, "connection refused");

  // The catalogue call carries the request ID and the client span's context.
  MetadataCarrier c(sent);
  EXPECT_EQ(c.Get("x-request-id"), "r1");
  // The header must carry the client span's own ID. The ID of download_stuff.CreateRecord or of
  // the server here would hang the remote spans one or more levels too high.
  EXPECT_EQ(c.Get("traceparent"), "00-" + call.trace_id + "-" + call.span_id + "-01");
}

TEST_F(Tracing, SamplingRules) {
  struct Case {
    const char* name;
    double ratio;
    std::optional<bool> incoming_sampled;  // nullopt: no traceparent
    bool exported;
  };
  // The caller's decision beats the ratio in both directions: ratio 0 still exports for a sampled
  // caller, and ratio 1 exports nothing for an unsampled one. The ratio decides only for new
  // traces, and 0 and 1 make that outcome certain.
  const Case cases[] = {
      {"ratio 0.5, sampled caller", 0.5, true, true},
      {"ratio 0, sampled caller", 0, true, true},
      {"ratio 1, unsampled caller", 1, false, false},
      {"ratio 0, new trace", 0, std::nullopt, false},
      {"ratio 1, new trace", 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.SamplerTraceIDRatioBased = c.ratio;
    size_t before = receiver_->SpanCount();
    Headers h;
    if (c.incoming_sampled) h.values["traceparent"] = IncomingTraceParent(*c.incoming_sampled);
    Metadata sent;
    {
      // The block ends the guard before the spans are counted. Each row starts tracing anew,
      // because the ratio is read from settings_ at that point.
      TracingShutdown tracing = Start();
      sent = ServeCompleteUpload(h);
    }
    auto spans = receiver_->Spans();
    // A trace is exported whole or not at all, so the growth is 7 or 0 and nothing in between.
    ASSERT_EQ(spans.size(), before + (c.exported ? 7 : 0));
    // Whatever the decision, the trace continues downstream with it.
    auto sc = ParseTraceParent(MetadataCarrier(sent).Get("traceparent"));
    ASSERT_TRUE(sc);
    // An unsampled trace still sends a valid traceparent, with flags 00, so downstream services
    // follow the same decision.
    EXPECT_EQ(sc->IsSampled(), c.exported);
    if (c.incoming_sampled) {
      EXPECT_EQ(sc->trace_id.Hex(), kIncomingTraceID);
    }
    if (c.exported && c.incoming_sampled) {
      for (size_t i = before; i < spans.size(); ++i) {
        // Only the server span has the remote caller as its parent; the other six have local
        // parents.
        if (spans[i].kind != 2) continue;
        EXPECT_EQ(spans[i].parent_span_id, kIncomingSpanID);
        // 0x301 is 0x001 for sampled, 0x100 for "remoteness is known" and 0x200 for "the parent is
        // remote".
        EXPECT_EQ(spans[i].flags, 0x301u) << "sampled, with a remote parent";
      }
    }
  }
}

TEST_F(Tracing, DisabledReadsAndSendsNothing) {
  settings_.IsEnabled = false;
  auto t = StartTracing(settings_, log_.logger(), "2.0");
  ASSERT_TRUE(t);
  // Disabled tracing is a success, not an error: the caller gets a guard that reports itself as
  // not enabled.
  EXPECT_FALSE(t->enabled());
  EXPECT_EQ(GetTracerProvider(), nullptr);

  Headers h;
  // The header is valid and sampled, so the invalid span context below can only come from the
  // inert propagator and not from a parse failure.
  h.values["traceparent"] = IncomingTraceParent(true);
  auto [rctx, server] = StartServerSpan(Context::Background(), h.Carrier(), "GET", "/ping");
  EXPECT_FALSE(SpanFromContext(rctx).GetSpanContext().IsValid()) << "incoming context ignored";
  auto [cctx, call] =
      StartClientSpan(rctx, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  EXPECT_FALSE(call->IsRecording());

  // Make a real call with the metadata the adapters would send.
  auto channel = grpc::CreateChannel(receiver_->address(), grpc::InsecureChannelCredentials());
  auto stub = opentelemetry::proto::collector::trace::v1::TraceService::NewStub(channel);
  grpc::ClientContext cc;
  for (const auto& [k, v] : OutgoingMetadata(cctx)) cc.AddMetadata(k, v);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse resp;
  ASSERT_TRUE(stub->Export(&cc, req, &resp).ok());
  EXPECT_EQ(receiver_->LastMetadata().count("traceparent"), 0u);
  // The request goes to the same service the exporter would use, so an unwanted export would raise
  // this count above 1.
  EXPECT_EQ(receiver_->ExportCalls(), 1u) << "only our own call: nothing was exported";
  EXPECT_FALSE(log_.Has("info", "Tracing enabled"));
}

TEST_F(Tracing, EnabledSendsTraceparentOnTheWire) {
  TracingShutdown tracing = Start();
  auto [rctx, server] = GetTracer("domain").Start(Context::Background(), "domain.GetUserByID");
  auto [cctx, call] =
      StartClientSpan(rctx, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  auto channel = grpc::CreateChannel(receiver_->address(), grpc::InsecureChannelCredentials());
  auto stub = opentelemetry::proto::collector::trace::v1::TraceService::NewStub(channel);
  grpc::ClientContext cc;
  for (const auto& [k, v] : OutgoingMetadata(cctx)) cc.AddMetadata(k, v);
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse resp;
  ASSERT_TRUE(stub->Export(&cc, req, &resp).ok());
  auto md = receiver_->LastMetadata();
  ASSERT_EQ(md.count("traceparent"), 1u);
  // Compares with the live client span, so the header on the wire must match its trace ID, span ID
  // and sampled flag exactly.
  EXPECT_EQ(md.find("traceparent")->second, FormatTraceParent(call->GetSpanContext()));
}

namespace collector = opentelemetry::proto::collector::trace::v1;

// A channel with the client-span interceptor, as multi-host connections get.
std::unique_ptr<collector::TraceService::Stub> TracedStub(const std::string& address) {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> f;
  // The factories are unique pointers, so the vector is filled by moving and then handed over to
  // the channel.
  f.push_back(NewClientInterceptorFactory());
  return collector::TraceService::NewStub(grpc::experimental::CreateCustomChannelWithInterceptors(
      address, grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), std::move(f)));
}

grpc::Status CallUnder(const Context& ctx, collector::TraceService::Stub& stub) {
  // The generated stub takes no Context, so the scope is what passes ctx to the interceptor. It
  // must live until the blocking Export returns, or the call's span would lose its parent.
  ClientCallScope scope(ctx);
  grpc::ClientContext cc;
  collector::ExportTraceServiceRequest req;
  collector::ExportTraceServiceResponse resp;
  return stub.Export(&cc, req, &resp);
}

TEST_F(Tracing, TracedChannelOpensClientSpansAndSendsTheirContext) {
  TracingShutdown tracing = Start();
  auto stub = TracedStub(receiver_->address());
  auto [rctx, parent] = GetTracer("domain").Start(Context::Background(), "audit.SendAuditMessage");
  // Copied because the parent span is ended before the received spans are compared with it.
  const SpanContext parent_sc = parent->GetSpanContext();

  ASSERT_TRUE(CallUnder(rctx, *stub).ok());
  auto md = receiver_->LastMetadata();
  ASSERT_EQ(md.count("traceparent"), 1u);
  auto sent = ParseTraceParent(md.find("traceparent")->second);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->trace_id, parent_sc.trace_id);
  EXPECT_NE(sent->span_id, parent_sc.span_id) << "the call's own span is the remote parent";

  // The metadata of the first call was read above, since this second call replaces it in the
  // receiver.
  receiver_->SetFailure(grpc::StatusCode::PERMISSION_DENIED, "not yours");
  EXPECT_EQ(CallUnder(rctx, *stub).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // The tracer exports to this same receiver. If the failure stayed set, the flush in Shutdown
  // would be refused and no spans would arrive.
  receiver_->SetFailure(grpc::StatusCode::OK, "");
  parent.span().End();
  tracing.Shutdown();

  std::vector<ReceivedSpan> calls;
  for (const auto& s : receiver_->Spans()) {
    // Leaves out the parent span, which reaches the receiver too.
    if (s.name == "opentelemetry.proto.collector.trace.v1.TraceService/Export") calls.push_back(s);
  }
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.kind, 3);
    EXPECT_EQ(c.parent_span_id, parent_sc.span_id.Hex());
    EXPECT_EQ(c.attributes.at("rpc.service"),
              "opentelemetry.proto.collector.trace.v1.TraceService");
    EXPECT_EQ(c.attributes.at("rpc.method"), "Export");
  }
  // Spans arrive in the order they ended, so index 0 is the successful call and index 1 the
  // refused one.
  EXPECT_EQ(calls[0].span_id, sent->span_id.Hex());
  EXPECT_EQ(calls[0].attributes.at("rpc.grpc.status_code"), "0");
  EXPECT_EQ(calls[0].status_code, 0);
  // Code 7 is PERMISSION_DENIED; the server's message becomes the span's status message.
  EXPECT_EQ(calls[1].attributes.at("rpc.grpc.status_code"), "7");
  EXPECT_EQ(calls[1].status_code, 2);
  EXPECT_EQ(calls[1].status_message, "not yours");
}

TEST_F(Tracing, TracedChannelSendsNothingWhenDisabled) {
  // Tracing is never started here, so the interceptor is present on the channel but has no
  // provider or propagator to work with.
  auto stub = TracedStub(receiver_->address());
  Headers h;
  h.values["traceparent"] = IncomingTraceParent(true);
  auto [rctx, server] = StartServerSpan(Context::Background(), h.Carrier(), "POST", "/v2/x");
  ASSERT_TRUE(CallUnder(rctx, *stub).ok());
  EXPECT_EQ(receiver_->LastMetadata().count("traceparent"), 0u);
}

TEST_F(Tracing, RejectedSettingsAreLoggedAndNothingIsInstalled) {
  struct Case {
    const char* app;
    const char* host;
    const char* error;
  };
  // The first two rows fail in config validation. The third passes it and fails when the channel
  // is made, where the port has already been appended to the host, hence "bad host:4317".
  const Case cases[] = {
      {"", "collector", "validating config: empty service name"},
      {"svc", "", "validating config: empty host"},
      {"svc", "bad host",
       "creating gRPC connection to collector: invalid collector address "
       "\"bad host:4317\""},
  };
  for (const auto& c : cases) {
    settings_.ApplicationName = c.app;
    settings_.Host = c.host;
    auto t = StartTracing(settings_, log_.logger(), "");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.error);
    EXPECT_TRUE(log_.Has("error", c.error));
    // A failed start must leave the globals untouched, so that the service runs on as if tracing
    // were disabled.
    EXPECT_EQ(GetTracerProvider(), nullptr);
  }
  EXPECT_FALSE(log_.Has("info", "Tracing enabled"));
}

TEST_F(Tracing, CollectorFailuresAreReportedAndNeverBlockRequests) {
  receiver_->SetFailure(grpc::StatusCode::UNAVAILABLE, "collector down");
  TracingShutdown tracing = Start();
  auto start = std::chrono::steady_clock::now();
  // 3000 spans exceed both a batch of 512 and the queue of 2048, so span ends keep coming while
  // exports are failing.
  for (int i = 0; i < 3000; ++i) {
    auto [ctx, span] = GetTracer("domain").Start(Context::Background(), "domain.GetUserByID");
    span->SetAttribute("i", i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  tracing.Shutdown();
  EXPECT_TRUE(
      log_.Has("error", "traces export: rpc error: code = Unavailable desc = collector down"));
  // The receiver does not count the spans of a refused batch.
  EXPECT_EQ(receiver_->SpanCount(), 0u);
}

TEST_F(Tracing, FullQueueDropsSpansInsteadOfBlocking) {
  // The collector's delay grows with the bound below, so that the bound
  // still tells span ends that waited for the export from those that did not.
  receiver_->SetDelay(testsupport::Scaled(500ms));
  TracingShutdown tracing = Start();
  auto end_spans = [](int n) {
    for (int i = 0; i < n; ++i) {
      auto [ctx, span] = GetTracer("domain").Start(Context::Background(), "domain.GetUserByID");
    }
  };
  end_spans(512);  // a full batch: the exporter takes it and waits on the collector
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the first 512 spans have left the queue. If the next spans were ended earlier,
  // they would share the queue with these and the number dropped would not be exactly 100.
  while (receiver_->CallsStarted() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(receiver_->CallsStarted(), 1u);
  auto start = std::chrono::steady_clock::now();
  end_spans(2048 + 100);  // fills the queue of 2048; the last 100 are dropped
  // The bound of 400 ms is below the collector's delay of 500 ms and scales with it, so a single
  // span end that waited for the export would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Scaled(400ms))
      << "span ends waited for export";
  tracing.Shutdown();
  // The first batch plus a full queue is 2560 spans, sent as batches of at most 512.
  EXPECT_EQ(receiver_->SpanCount(), 512u + 2048u);
  for (size_t b : receiver_->BatchSizes()) EXPECT_LE(b, 512u);
  EXPECT_TRUE(log_.Has("error", "span queue full: 100 spans dropped"));
}

TEST_F(Tracing, SlowCollectorExportIsCutAtTheExportTimeout) {
  // Built directly to shorten the 30 s export timeout.
  receiver_->SetDelay(10s);
  auto cfg = NewConfig("svc", "1", receiver_->host());
  ASSERT_TRUE(cfg);
  cfg->ExportTimeout = 200ms;
  auto tracer = NewTracer(Context::Background(), *cfg, AlwaysSample());
  ASSERT_TRUE(tracer) << tracer.error().Text();
  { auto [ctx, span] = tracer->tracer.Start(Context::Background(), "op"); }
  auto start = std::chrono::steady_clock::now();
  // Shutdown runs the pending export itself and hands its failure back to the caller, so the error
  // is checked here and not in the log.
  auto st = tracer->provider->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "traces export: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

}  // namespace
}  // namespace pkg::tracing
