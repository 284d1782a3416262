/*
 * Drives the processor with an exporter that can be held inside Export or told to fail, and checks
 * what is sent, dropped and reported. Each test gives the exporter to the processor and keeps a
 * raw pointer, which is valid only while the processor lives. Except in the timer test, the batch
 * timeout is an hour, so that only a full batch, a flush or a shutdown sends spans.
 */
#include "pkg/tracing/batch_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pkg::tracing {
namespace {

using namespace std::chrono_literals;

// An exporter that records batch sizes and can be held inside Export.
class GateExporter final : public SpanExporter {
 public:
  // The call is counted before the wait, so WaitEntered can see an export that is stuck. ctx must
  // have a deadline, which the processor sets from export_timeout. A call that times out records
  // nothing, while one told to fail still counts its spans.
  Status Export(const Context& ctx, std::span<const SpanPtr> spans) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait_until(lock, *ctx.Deadline(), [&] { return open_; })) {
      return Fail("traces export: context deadline exceeded");
    }
    batches_.push_back(spans.size());
    exported_ += spans.size();
    cv_.notify_all();
    if (fail_) return Fail("traces export: collector said no");
    return Ok();
  }
  Status Shutdown() override {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    return Ok();
  }

  void Open(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }
  // Gives up with false after 5 seconds, so an export that never starts fails the test's
  // assertion.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  bool WaitExported(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return exported_ >= n; });
  }
  std::vector<size_t> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t exported() {
    std::lock_guard lock(mu_);
    return exported_;
  }
  bool shut_down() {
    std::lock_guard lock(mu_);
    return shut_down_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, fail_ = false, shut_down_ = false;
  int entered_ = 0;
  size_t exported_ = 0;
  std::vector<size_t> batches_;
};

SpanPtr NewSpan() {
  auto d = std::make_shared<SpanData>();
  d->name = "s";
  return d;
}

// Collects the reported error texts. The lock is needed because the worker thread calls the
// handler while the test may be reading the list.
class Batching : public ::testing::Test {
 protected:
  void SetUp() override {
    SetErrorHandler([this](const Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.Text());
    });
  }
  // The handler holds this, so it must go before the fixture does. The processor is local to the
  // test body and has joined its worker by now.
  void TearDown() override { SetErrorHandler(nullptr); }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(Batching, FullQueueDropsNewSpansWithoutBlocking) {
  auto exporter_owned = std::make_unique<GateExporter>();
  GateExporter* exporter = exporter_owned.get();
  exporter->Open(false);
  BatchOptions o;
  o.batch_timeout = 1h;
  BatchSpanProcessor p(std::move(exporter_owned), o);

  for (int i = 0; i < 512; ++i) p.OnEnd(NewSpan());  // a full batch wakes the worker
  ASSERT_TRUE(exporter->WaitEntered(1));             // ... which is now stuck exporting it

  auto start = std::chrono::steady_clock::now();
  // The stuck batch has already left the ring, so all 2048 slots are free and the last 100 spans
  // are dropped.
  for (int i = 0; i < 2048 + 100; ++i) p.OnEnd(NewSpan());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "span ends must not wait for export";
  EXPECT_EQ(p.dropped(), 100u);

  exporter->Open(true);
  ASSERT_TRUE(exporter->WaitExported(512 + 2048));
  for (size_t b : exporter->batches()) EXPECT_LE(b, 512u);
  ASSERT_TRUE(p.Shutdown());
  EXPECT_EQ(exporter->exported(), 512u + 2048u);
  // Read after Shutdown, because the worker reports drops after its send loop: the exported count
  // can be complete before the error arrives.
  auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "span queue full: 100 spans dropped");
}

TEST_F(Batching, TimerSendsAPartialBatch) {
  auto exporter_owned = std::make_unique<GateExporter>();
  GateExporter* exporter = exporter_owned.get();
  BatchOptions o;
  o.batch_timeout = 50ms;
  BatchSpanProcessor p(std::move(exporter_owned), o);
  // Two spans are far below the default batch of 512, so their number alone does not wake the
  // worker.
  p.OnEnd(NewSpan());
  p.OnEnd(NewSpan());
  EXPECT_TRUE(exporter->WaitExported(2)) << "no flush was asked for; the timer sent them";
}

TEST_F(Batching, ShutdownDrainsTheQueueThenStops) {
  auto exporter_owned = std::make_unique<GateExporter>();
  GateExporter* exporter = exporter_owned.get();
  BatchOptions o;
  o.batch_timeout = 1h;
  o.max_export_batch_size = 4;
  BatchSpanProcessor p(std::move(exporter_owned), o);
  // Ten spans make batches of 4, 4 and 2. The full ones may leave during this loop, but the last 2
  // need the drain in Shutdown.
  for (int i = 0; i < 10; ++i) p.OnEnd(NewSpan());
  ASSERT_TRUE(p.Shutdown());
  EXPECT_EQ(exporter->exported(), 10u);
  EXPECT_TRUE(exporter->shut_down());
  p.OnEnd(NewSpan());
  EXPECT_EQ(p.dropped(), 1u) << "spans after shutdown are dropped";
  EXPECT_TRUE(p.Shutdown()) << "a second shutdown is harmless";
}

TEST_F(Batching, ForceFlushHonoursItsDeadline) {
  auto exporter_owned = std::make_unique<GateExporter>();
  GateExporter* exporter = exporter_owned.get();
  BatchOptions o;
  o.batch_timeout = 1h;
  // Longer than the 50 ms flush below, so that one times out first, and shorter than the 2 s
  // flush, which can then see the stuck export end.
  o.export_timeout = 200ms;
  BatchSpanProcessor p(std::move(exporter_owned), o);
  p.OnEnd(NewSpan());
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(2s)));
  EXPECT_EQ(exporter->exported(), 1u);

  exporter->Open(false);
  p.OnEnd(NewSpan());
  auto st = p.ForceFlush(Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  // The stuck export gives up at its own deadline and is reported.
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(2s)));
  // One error only: the flush that timed out told its caller, and just the export failure went to
  // the handler.
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "traces export: context deadline exceeded");
}

TEST_F(Batching, ExportFailureIsReportedAndLaterBatchesStillGo) {
  auto exporter_owned = std::make_unique<GateExporter>();
  GateExporter* exporter = exporter_owned.get();
  BatchOptions o;
  o.batch_timeout = 1h;
  BatchSpanProcessor p(std::move(exporter_owned), o);
  exporter->SetFail(true);
  p.OnEnd(NewSpan());
  // The flush succeeds although the export fails, since it only promises that the spans were
  // handed over.
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(2s)));
  exporter->SetFail(false);
  p.OnEnd(NewSpan());
  ASSERT_TRUE(p.ForceFlush(Context::Background().WithTimeout(2s)));
  // The exporter counts failed spans too, so 2 also shows that the failed batch was not sent
  // again.
  EXPECT_EQ(exporter->exported(), 2u);
  EXPECT_EQ(Errors(), std::vector<std::string>{"traces export: collector said no"});
}

}  // namespace
}  // namespace pkg::tracing
