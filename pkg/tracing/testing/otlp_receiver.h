// An in-process OTLP trace collector for tests and benchmarks: a gRPC server
// of opentelemetry.proto.collector.trace.v1.TraceService that keeps what it
// receives, decoded, and can be told to fail or stall.
#pragma once

#include <grpcpp/server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

#include "pkg/core/error.h"

namespace pkg::tracing::testing {

// One received span, flattened for assertions. IDs are lower-case hex
// (empty when absent); attribute values are in text form.
struct ReceivedSpan {
  std::string name;
  std::string scope;
  int kind = 0;  // the OTLP enum value: 1 internal, 2 server, 3 client
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string trace_state;
  uint32_t flags = 0;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> events;
  int status_code = 0;  // 0 unset, 1 ok, 2 error
  std::string status_message;
  std::map<std::string, std::string> resource;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
};

class OtlpReceiver final
    : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
 public:
  // Listens on `address` ("host:port"; port 0 picks a free one) without
  // port sharing, so a taken port fails instead of being shared.
  static Result<std::unique_ptr<OtlpReceiver>> Start(const std::string& address);
  // Listens on port 4317 of the first free address among 127.0.0.2 ...
  // 127.0.0.254 (all loopback on Linux), so that tests can use the fixed
  // collector port without colliding with each other.
  static Result<std::unique_ptr<OtlpReceiver>> StartOnCollectorPort();

  ~OtlpReceiver() override;

  grpc::Status Export(
      grpc::ServerContext* ctx,
      const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* req,
      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse* resp) override;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  std::vector<ReceivedSpan> Spans() const;
  size_t SpanCount() const;
  size_t ExportCalls() const;
  // Calls that have arrived, including those still being answered.
  size_t CallsStarted() const;
  // Sizes of the received export requests, in spans.
  std::vector<size_t> BatchSizes() const;
  // Metadata of the last call (lower-case keys), for propagation checks.
  std::multimap<std::string, std::string> LastMetadata() const;
  // Waits until at least `n` spans arrived; false on timeout.
  bool WaitForSpans(size_t n, std::chrono::milliseconds timeout) const;

  // Later calls answer with `code` and `message` (OK restores success).
  void SetFailure(grpc::StatusCode code, std::string message);
  // Later calls wait this long before answering (or until cancelled).
  void SetDelay(std::chrono::milliseconds delay);

  void Shutdown();

 private:
  OtlpReceiver() = default;

  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedSpan> spans_;
  std::vector<size_t> batch_sizes_;
  size_t calls_ = 0;
  std::atomic<size_t> started_{0};
  std::multimap<std::string, std::string> last_metadata_;
  grpc::StatusCode fail_code_ = grpc::StatusCode::OK;
  std::string fail_message_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace pkg::tracing::testing
