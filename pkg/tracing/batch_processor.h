// A span processor that queues sampled spans as they end and exports them in
// batches from its own thread, so the request path only takes a short lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/tracing/span_data.h"

namespace pkg::tracing {

struct BatchOptions {
  // Spans waiting for export; when full, newly ended spans are dropped.
  size_t max_queue_size = 2048;
  // A batch is sent at least this often while spans wait.
  std::chrono::milliseconds batch_timeout{5000};
  // Deadline of each export call.
  std::chrono::milliseconds export_timeout{30000};
  // At most this many spans per export call; a full batch is sent at once.
  size_t max_export_batch_size = 512;
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options);
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Never blocks on export: queues the span or drops it when the queue is full.
  void OnEnd(SpanPtr span) override;
  // Waits until everything queued before the call has been handed to the
  // exporter; fails with "context deadline exceeded" at ctx's deadline.
  Status ForceFlush(const Context& ctx) override;
  // Exports everything still queued (each call bounded by export_timeout),
  // stops the thread and shuts the exporter down. Later calls return Ok.
  // Returns the last export failure of the final drain, else the
  // exporter's shutdown result.
  Status Shutdown() override;

  // Spans dropped because the queue was full, since the start.
  uint64_t dropped() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // Takes up to one batch out of the queue; requires mu_ held.
  std::vector<SpanPtr> TakeBatch();

  std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;     // the worker waits here
  std::condition_variable flushed_;  // ForceFlush callers wait here
  std::vector<SpanPtr> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool stop_ = false;
  bool shut_down_ = false;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  uint64_t dropped_unreported_ = 0;
  std::atomic<uint64_t> dropped_total_{0};
  std::optional<Error> drain_error_;
  std::mutex shutdown_mu_;
  std::thread worker_;
};

}  // namespace pkg::tracing
