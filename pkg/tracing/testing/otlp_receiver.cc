/*
 * Runs a gRPC trace service inside the test process and stores what clients export. Export runs on
 * gRPC's threads: it counts the arrival, waits out the configured delay, then either answers with
 * the configured failure or flattens the request into ReceivedSpan records and wakes WaitForSpans.
 * The test thread sets failure and delay and reads copies of the results, all under mu_. Only the
 * arrival counter is a separate atomic.
 */
#include "pkg/tracing/testing/otlp_receiver.h"

#include <grpcpp/server_builder.h>

#include <thread>

namespace pkg::tracing::testing {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// The loop variable is unsigned so that both indexes stay within 0 to 15; byte 0xaf gives "af".
// Empty input gives an empty text, which is how a missing parent ID shows up.
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Text(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue: return v.string_value();
    case common::AnyValue::kIntValue: return std::to_string(v.int_value());
    case common::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    // std::to_string prints six decimals, so 0.5 becomes "0.500000" and assertions must compare
    // with that form.
    case common::AnyValue::kDoubleValue: return std::to_string(v.double_value());
    default: return "?";
  }
}

}  // namespace

Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::Start(const std::string& address) {
  std::unique_ptr<OtlpReceiver> r(new OtlpReceiver());
  grpc::ServerBuilder builder;
  // StartOnCollectorPort relies on this: it moves on to the next address only because binding a
  // taken one fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC stores the bound port in port_ during BuildAndStart, so it may be read only after that
  // call; 0 then means the bind failed.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &r->port_);
  // The server keeps this raw pointer, so the object must outlive it. Moving the unique_ptr does
  // not move the object, and the destructor stops the server first.
  builder.RegisterService(r.get());
  r->server_ = builder.BuildAndStart();
  if (!r->server_ || r->port_ == 0) return Fail("cannot listen on " + address);
  r->host_ = address.substr(0, address.rfind(':'));
  return r;
}

Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::StartOnCollectorPort() {
  // Start at an address derived from the process ID so that parallel test
  // processes rarely probe the same ones.
  int first = 2 + static_cast<int>(getpid() % 253);
  for (int i = 0; i < 253; ++i) {
    // Wraps around so that each octet from 2 to 254 is tried once. With first = 254, i = 0 gives
    // 254 and i = 1 gives 2 + 253 % 253 = 2.
    int last_octet = 2 + (first - 2 + i) % 253;
    auto r = Start("127.0.0." + std::to_string(last_octet) + ":4317");
    if (r) return r;
  }
  return Fail("no free loopback address for port 4317");
}

OtlpReceiver::~OtlpReceiver() { Shutdown(); }

void OtlpReceiver::Shutdown() {
  if (server_) {
    // Calls still running after two seconds are cancelled, which also ends the delay loop in
    // Export; otherwise Wait could block for a long configured delay.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

grpc::Status OtlpReceiver::Export(grpc::ServerContext* ctx,
                                  const collector::ExportTraceServiceRequest* req,
                                  collector::ExportTraceServiceResponse*) {
  started_.fetch_add(1);
  std::chrono::milliseconds delay;
  {
    // The delay is copied and the lock released before sleeping, so the accessors and setters stay
    // usable while a call is stalled.
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  auto until = std::chrono::steady_clock::now() + delay;
  // Sleeps in short steps to notice cancellation soon. A cancelled call leaves the loop early but
  // is still counted and processed below.
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::lock_guard lock(mu_);
  ++calls_;
  last_metadata_.clear();
  for (const auto& [k, v] : ctx->client_metadata()) {
    // gRPC's string references carry a length and need not end in a null character, so the texts
    // are built from pointer and size.
    last_metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  // A failed call counts in calls_ and leaves its metadata, but its spans and batch size are not
  // stored, so a successful retry does not produce duplicates.
  if (fail_code_ != grpc::StatusCode::OK) return grpc::Status(fail_code_, fail_message_);

  size_t n = 0;
  for (const auto& rs : req->resource_spans()) {
    std::map<std::string, std::string> resource;
    for (const auto& kv : rs.resource().attributes()) resource[kv.key()] = Text(kv.value());
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) {
        ReceivedSpan out;
        out.name = s.name();
        out.scope = ss.scope().name();
        out.kind = s.kind();
        out.trace_id = Hex(s.trace_id());
        out.span_id = Hex(s.span_id());
        out.parent_span_id = Hex(s.parent_span_id());
        out.trace_state = s.trace_state();
        out.flags = s.flags();
        for (const auto& kv : s.attributes()) out.attributes[kv.key()] = Text(kv.value());
        for (const auto& e : s.events()) out.events.push_back(e.name());
        out.status_code = s.status().code();
        out.status_message = s.status().message();
        out.resource = resource;
        out.start_unix_nano = s.start_time_unix_nano();
        out.end_unix_nano = s.end_time_unix_nano();
        spans_.push_back(std::move(out));
        ++n;
      }
    }
  }
  batch_sizes_.push_back(n);
  cv_.notify_all();
  return grpc::Status::OK;
}

std::vector<ReceivedSpan> OtlpReceiver::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

size_t OtlpReceiver::SpanCount() const {
  std::lock_guard lock(mu_);
  return spans_.size();
}

size_t OtlpReceiver::ExportCalls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t OtlpReceiver::CallsStarted() const { return started_.load(); }

std::vector<size_t> OtlpReceiver::BatchSizes() const {
  std::lock_guard lock(mu_);
  return batch_sizes_;
}

std::multimap<std::string, std::string> OtlpReceiver::LastMetadata() const {
  std::lock_guard lock(mu_);
  return last_metadata_;
}

bool OtlpReceiver::WaitForSpans(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so spans that arrived earlier make this return at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return spans_.size() >= n; });
}

void OtlpReceiver::SetFailure(grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mu_);
  fail_code_ = code;
  fail_message_ = std::move(message);
}

void OtlpReceiver::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

}  // namespace pkg::tracing::testing
