// The worker pool: growth past blocked workers, no more threads than tasks,
// short tasks on the eager threads, shrinking back after idleness.
#include "pkg/api/http/transport/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "test/support/process.h"

namespace pkg::api::httpserver {
namespace {

TEST(WorkerPoolTest, GrowsPastBlockedWorkers) {
  // Two eager threads, the rest only for tasks stuck behind blocked ones:
  // 32 tasks that each block 200 ms finish together, not 16 rounds apart.
  WorkerPool::Sizing sizing;
  sizing.min_threads = 1;
  sizing.eager_threads = 2;
  sizing.max_threads = 64;
  sizing.tick = std::chrono::milliseconds(2);
  WorkerPool pool(sizing);
  // Instrumented builds are slower: the pool must still have grown for all
  // of them before the first ones end.
  const double scale = testsupport::TimeScale();
  std::atomic<int> done{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) {
    pool.Submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200) * scale);
      ++done;
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 32);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500) * scale);
  EXPECT_GE(pool.threads(), 32u);
  EXPECT_LE(pool.threads(), 64u);
}

TEST(WorkerPoolTest, NeverMoreThreadsThanTasks) {
  // Blocked tasks get a thread each, and no more: threads that were added
  // but have not yet taken their task must not be added again on the next
  // look (a burst of 500 blocked requests used to end with all 1,024).
  WorkerPool::Sizing sizing;
  sizing.min_threads = 2;
  sizing.eager_threads = 2;
  sizing.max_threads = 1024;
  sizing.tick = std::chrono::microseconds(500);
  sizing.blocked_looks = 1;
  WorkerPool pool(sizing);
  constexpr size_t kTasks = 300;
  const auto task_length = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::milliseconds(300) * testsupport::TimeScale());
  std::atomic<size_t> done{0};
  for (size_t i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::this_thread::sleep_for(task_length);
      ++done;
    });
  }
  size_t most = 0;
  while (!pool.WaitIdleFor(std::chrono::milliseconds(1))) most = std::max(most, pool.threads());
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_GT(most, kTasks / 2);
  EXPECT_LE(most, kTasks);
}

// Pure computation for `rounds` rounds: no call into the C library, whose
// functions an instrumented build intercepts (ThreadSanitizer's runtime may
// then wait on a lock of its own, and the thread is asleep for a moment).
uint64_t Compute(uint64_t rounds) {
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < rounds; ++i) x = x + i;
  return x;
}

TEST(WorkerPoolTest, ShortTasksStayOnTheEagerThreads) {
  WorkerPool::Sizing sizing;
  sizing.min_threads = 2;
  sizing.eager_threads = 2;
  sizing.max_threads = 64;
  // Instrumented builds run everything slower, the pool's looks included:
  // the tick and the tasks stretch together, so that a task still spans
  // about five looks and a look still finds few workers between tasks.
  const double scale = testsupport::TimeScale();
  sizing.tick =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::milliseconds(1) * scale);
  // Rounds of Compute that take about 5 ms (times the scale) on this thread.
  uint64_t rounds = 1 << 16;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    Compute(rounds);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= std::chrono::milliseconds(2)) {
      rounds = static_cast<uint64_t>(static_cast<double>(rounds) * 5.0 * scale *
                                     (std::chrono::duration<double, std::milli>(1) / took));
      break;
    }
    rounds *= 2;
  }
  WorkerPool pool(sizing);
  std::atomic<int> done{0};
  // Busy (runnable) tasks long enough to be seen by several looks.
  for (int i = 0; i < 200; ++i) {
    pool.Submit([&] {
      Compute(rounds);
      // Relaxed, as the pool's own bookkeeping around a task: an ordered
      // atomic would also call into the runtime of an instrumented build.
      done.fetch_add(1, std::memory_order_relaxed);
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 200);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(WorkerPoolTest, ShrinksBackWhenIdle) {
  // Threads added for blocked tasks used to stay for the life of the pool.
  WorkerPool::Sizing sizing;
  sizing.min_threads = 1;
  sizing.eager_threads = 2;
  sizing.max_threads = 64;
  sizing.tick = std::chrono::milliseconds(2);
  // Well above the spread of the burst's end times, so that no thread added
  // for it retires before the burst is over, also in a slower
  // (instrumented) build on a busy machine.
  const double scale = testsupport::TimeScale();
  sizing.idle_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(400) * scale);
  WorkerPool pool(sizing);
  std::atomic<int> done{0};
  auto burst = [&] {
    for (int i = 0; i < 16; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * scale);
        ++done;
      });
    }
    pool.WaitIdle();
  };
  burst();
  EXPECT_GT(pool.threads(), 2u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * scale;
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool.threads(), 1u);
  // The pool grows again for the next burst, with retired threads joined.
  burst();
  EXPECT_EQ(done.load(), 32);
  EXPECT_GT(pool.threads(), 2u);
}

}  // namespace
}  // namespace pkg::api::httpserver
