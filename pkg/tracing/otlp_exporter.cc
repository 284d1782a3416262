/*
 * Converts span data to OTLP protobuf and sends it to a collector over gRPC. NewCollectorChannel
 * checks the address and picks the credentials, NewOtlpExporter wraps the channel, and Export
 * turns a batch into a single request, blocking until the call completes. RPC errors are returned
 * to the caller, whereas a partial rejection goes to HandleError.
 */
#include "pkg/tracing/otlp_exporter.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <chrono>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

#include "pkg/core/format.h"
#include "pkg/tracing/provider.h"

namespace pkg::tracing {
namespace {

namespace otlp_collector = opentelemetry::proto::collector::trace::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_common = opentelemetry::proto::common::v1;

// The case numbers follow the order of alternatives in AttributeValue. Reordering them there makes
// std::get throw here, and a new alternative without a case is sent as an empty value.
void SetValue(otlp_common::AnyValue* out, const AttributeValue& v) {
  switch (v.index()) {
    case 0: out->set_string_value(std::get<std::string>(v)); break;
    case 1: out->set_int_value(std::get<int64_t>(v)); break;
    case 2: out->set_bool_value(std::get<bool>(v)); break;
    case 3: out->set_double_value(std::get<double>(v)); break;
  }
}

void AddAttributes(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* out,
                   const AttributeList& attrs) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    SetValue(kv->mutable_value(), a.value);
  }
}

// Mapped by name, so the two enums may be numbered differently; a value outside the listed kinds
// falls through to UNSPECIFIED.
otlp_trace::Span::SpanKind KindOf(SpanKind k) {
  switch (k) {
    case SpanKind::kInternal: return otlp_trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::kServer: return otlp_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient: return otlp_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kProducer: return otlp_trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::kConsumer: return otlp_trace::Span::SPAN_KIND_CONSUMER;
  }
  return otlp_trace::Span::SPAN_KIND_UNSPECIFIED;
}

void FillSpan(otlp_trace::Span* out, const SpanData& d) {
  out->set_trace_id(d.context.trace_id.bytes.data(), d.context.trace_id.bytes.size());
  out->set_span_id(d.context.span_id.bytes.data(), d.context.span_id.bytes.size());
  if (!d.context.trace_state.empty()) out->set_trace_state(d.context.trace_state);
  // An absent parent ID is how OTLP marks a root span, so zeros are not sent.
  if (d.parent_span_id.IsValid()) {
    out->set_parent_span_id(d.parent_span_id.bytes.data(), d.parent_span_id.bytes.size());
  }
  // The HAS_IS_REMOTE bit tells the reader that the remote bit is meaningful even when clear. With
  // trace flags 0x01, a local parent gives 0x101 and a remote one 0x301.
  uint32_t flags = d.context.flags | otlp_trace::SPAN_FLAGS_CONTEXT_HAS_IS_REMOTE_MASK;
  if (d.parent_remote) flags |= otlp_trace::SPAN_FLAGS_CONTEXT_IS_REMOTE_MASK;
  out->set_flags(flags);
  out->set_name(d.name);
  out->set_kind(KindOf(d.kind));
  out->set_start_time_unix_nano(d.start_unix_nano);
  out->set_end_time_unix_nano(d.end_unix_nano);
  AddAttributes(out->mutable_attributes(), d.attributes);
  out->set_dropped_attributes_count(d.dropped_attributes);
  for (const auto& e : d.events) {
    auto* pe = out->add_events();
    pe->set_time_unix_nano(e.time_unix_nano);
    pe->set_name(e.name);
    AddAttributes(pe->mutable_attributes(), e.attributes);
  }
  out->set_dropped_events_count(d.dropped_events);
  // Unset is expressed by leaving the status out; the description is sent for errors alone.
  if (d.status != StatusCode::kUnset) {
    auto* st = out->mutable_status();
    if (d.status == StatusCode::kError) {
      st->set_code(otlp_trace::Status::STATUS_CODE_ERROR);
      st->set_message(d.status_message);
    } else {
      st->set_code(otlp_trace::Status::STATUS_CODE_OK);
    }
  }
}

class OtlpExporter final : public SpanExporter {
 public:
  explicit OtlpExporter(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(otlp_collector::TraceService::NewStub(channel_)) {}

  Status Export(const Context& ctx, std::span<const SpanPtr> spans) override {
    if (shut_down_.load()) return Fail("traces export: exporter is shut down");
    if (spans.empty()) return Ok();

    otlp_collector::ExportTraceServiceRequest req;
    // Group by resource (one per provider), then by scope (tracer name),
    // keeping the order in which they first appear.
    std::vector<std::pair<const ProviderCore*, otlp_trace::ResourceSpans*>> resources;
    // Three spans from one provider with scopes A, B, A become one ResourceSpans holding two
    // ScopeSpans, A with two spans and B with one.
    for (const SpanPtr& sp : spans) {
      const SpanData& d = *sp;
      otlp_trace::ResourceSpans* rs = nullptr;
      for (auto& [core, r] : resources) {
        if (core == d.provider) rs = r;
      }
      if (rs == nullptr) {
        rs = req.add_resource_spans();
        // Spans without a provider share one group that has no resource attributes.
        if (d.provider) {
          for (const auto& [k, v] : d.provider->resource.attributes) {
            auto* kv = rs->mutable_resource()->add_attributes();
            kv->set_key(k);
            kv->mutable_value()->set_string_value(v);
          }
        }
        // The stored pointer stays valid as groups are added, because a repeated message field
        // grows without moving its elements.
        resources.emplace_back(d.provider, rs);
      }
      otlp_trace::ScopeSpans* ss = nullptr;
      // Searches within this resource, so equal tracer names under different providers stay apart.
      for (auto& s : *rs->mutable_scope_spans()) {
        if (s.scope().name() == d.scope) ss = &s;
      }
      if (ss == nullptr) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(d.scope);
      }
      FillSpan(ss->add_spans(), d);
    }

    grpc::ClientContext cc;
    // Remaining() gives a duration, while gRPC wants a point in time. Without a deadline on ctx
    // the call has none either and can wait indefinitely.
    if (auto left = ctx.Remaining()) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
    }
    otlp_collector::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&cc, req, &resp);
    if (!st.ok()) {
      return Fail(Sprintf("traces export: rpc error: code = %s desc = %s",
                          GrpcCodeName(st.error_code()), st.error_message()));
    }
    if (resp.has_partial_success()) {
      const auto& ps = resp.partial_success();
      // The call itself succeeded, so a partial rejection is reported aside and Export still
      // returns Ok; a message with zero rejected spans is a warning.
      if (ps.rejected_spans() != 0 || !ps.error_message().empty()) {
        HandleError(Error(Sprintf("OTLP partial success: %s (%d spans rejected)",
                                  ps.error_message(), ps.rejected_spans())));
      }
    }
    return Ok();
  }

  Status Shutdown() override {
    // Stops later Export calls; one already past its check carries on.
    shut_down_.store(true);
    return Ok();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

// Names sit at the index of their numeric gRPC code, so the order matters: 4 is
// "DeadlineExceeded". Negative codes and those past 16 give "Unknown".
std::string_view GrpcCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Unknown";
}

Result<std::shared_ptr<grpc::Channel>> NewCollectorChannel(std::string_view address,
                                                           const TLSConfig* tls) {
  // host ":" port, the host being a name, an IPv4 literal or a bracketed
  // IPv6 literal.
  bool ok = !address.empty();
  size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  for (char c : address) {
    // The cast keeps bytes above 0x7f from turning negative where char is signed and being refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/') ok = false;
  }
  if (host.empty()) ok = false;
  // "[::1]:4317" passes with host "[::1]"; "::1:4317" leaves "::1", which is refused because
  // without brackets the port can't be told from the address.
  if (host.find(':') != std::string_view::npos &&
      !(host.size() > 2 && host.front() == '[' && host.back() == ']')) {
    ok = false;
  }
  if (!ok) return Fail(Sprintf("invalid collector address %q", address));

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls == nullptr) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls->RootCertsPEM;
    o.pem_cert_chain = tls->CertPEM;
    o.pem_private_key = tls->KeyPEM;
    creds = grpc::SslCredentials(o);
  }
  // Creating the channel doesn't connect yet; an unreachable collector shows up in Export.
  auto channel = grpc::CreateChannel(std::string(address), creds);
  if (!channel) return Fail(Sprintf("cannot create channel to %q", address));
  return channel;
}

Result<std::unique_ptr<SpanExporter>> NewOtlpExporter(std::shared_ptr<grpc::Channel> channel) {
  if (!channel) return Fail("no client connection");
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpExporter>(std::move(channel)));
}

}  // namespace pkg::tracing
