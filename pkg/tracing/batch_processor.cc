/*
 * Passes ended spans from the threads that end them to one worker thread, which exports them in
 * batches. OnEnd stores spans in a fixed ring under mu_; Run takes batches out and calls the
 * exporter with mu_ released, so spans can be queued during an export. ForceFlush and the worker
 * meet through two counters, one for requests and one for those done.
 */
#include "pkg/tracing/batch_processor.h"

#include <algorithm>

#include "pkg/core/format.h"

namespace pkg::tracing {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_([&] {
        // A batch size of zero would keep the worker's send loop running on an empty queue, and
        // one above the queue size could never fill. With a queue of 100, a batch size of 512
        // becomes 100.
        if (options.max_queue_size == 0) options.max_queue_size = 1;
        if (options.max_export_batch_size == 0 ||
            options.max_export_batch_size > options.max_queue_size) {
          options.max_export_batch_size = options.max_queue_size;
        }
        return options;
      }()) {
  ring_.resize(options_.max_queue_size);
  // Started last, because the worker uses the options and the ring at once.
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(); }

void BatchSpanProcessor::OnEnd(SpanPtr span) {
  std::unique_lock lock(mu_);
  if (stop_ || count_ == ring_.size()) {
    ++dropped_unreported_;
    dropped_total_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // First free slot, wrapped round the ring: with 4 slots, head_ 3 and count_ 2, slot 5 becomes 1.
  size_t slot = head_ + count_;
  if (slot >= ring_.size()) slot -= ring_.size();
  ring_[slot] = std::move(span);
  ++count_;
  // Wake the worker only when a full batch is ready; otherwise its timer
  // picks the spans up, and span ends stay free of system calls.
  bool wake = count_ == options_.max_export_batch_size;
  lock.unlock();
  if (wake) wake_.notify_one();
}

std::vector<SpanPtr> BatchSpanProcessor::TakeBatch() {
  size_t n = std::min(count_, options_.max_export_batch_size);
  std::vector<SpanPtr> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(ring_[head_]));
    if (++head_ == ring_.size()) head_ = 0;
  }
  count_ -= n;
  return batch;
}

void BatchSpanProcessor::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto next_timer = Clock::now() + options_.batch_timeout;
  for (;;) {
    wake_.wait_until(lock, next_timer, [&] {
      return stop_ || count_ >= options_.max_export_batch_size || flush_requested_ != flush_done_;
    });
    // Read once per round. A stop or flush that arrives while mu_ is released for an export is
    // left to the next round.
    const bool timer = Clock::now() >= next_timer;
    const bool stopping = stop_;
    const uint64_t flush_target = flush_requested_;
    const bool drain = timer || stopping || flush_target != flush_done_;

    // With a batch size of 4 and 10 spans queued, a drain sends 4, 4 and 2; without one the last 2
    // stay.
    while (count_ >= options_.max_export_batch_size || (drain && count_ > 0)) {
      std::vector<SpanPtr> batch = TakeBatch();
      lock.unlock();
      Context ctx = Context::Background().WithTimeout(options_.export_timeout);
      Status st = exporter_->Export(ctx, batch);
      batch.clear();
      if (!st) HandleError(st.error());
      lock.lock();
      if (!st && stopping) drain_error_ = st.error();
      next_timer = Clock::now() + options_.batch_timeout;
    }
    if (timer) next_timer = Clock::now() + options_.batch_timeout;
    if (flush_target != flush_done_) {
      flush_done_ = flush_target;
      flushed_.notify_all();
    }
    if (dropped_unreported_ > 0) {
      uint64_t n = std::exchange(dropped_unreported_, 0);
      lock.unlock();
      HandleError(Error(Sprintf("span queue full: %d spans dropped", n)));
      lock.lock();
    }
    if (stopping) break;
  }
  // Releases callers whose request came after the last round had read flush_requested_.
  flush_done_ = flush_requested_;
  flushed_.notify_all();
}

Status BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (stop_) return Ok();
  const uint64_t target = ++flush_requested_;
  wake_.notify_one();
  auto done = [&] { return flush_done_ >= target || stop_; };
  if (auto deadline = ctx.Deadline()) {
    if (!flushed_.wait_until(lock, *deadline, done)) return Fail(kDeadlineExceeded);
  } else {
    flushed_.wait(lock, done);
  }
  return Ok();
}

Status BatchSpanProcessor::Shutdown() {
  std::lock_guard shutdown_lock(shutdown_mu_);
  if (shut_down_) return Ok();
  shut_down_ = true;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  // After the join no Export can be running, and drain_error_ can be read without mu_.
  worker_.join();
  Status exporter_st = exporter_->Shutdown();
  if (drain_error_) return Fail(*drain_error_);
  return exporter_st;
}

}  // namespace pkg::tracing
