// The worker pool: threads added only for declared waits, never for work that
// computes or waits without saying so, no more than the waiting tasks need,
// within the cap, and shrinking back after idleness.
#include "pkg/api/http/transport/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/blocking_wait.h"
#include "test/support/process.h"

namespace pkg::api::httpserver {
namespace {

using std::chrono::milliseconds;

WorkerPool::Sizing Sized(size_t min, size_t runnable, size_t max) {
  WorkerPool::Sizing s;
  s.min_threads = min;
  s.runnable_threads = runnable;
  s.max_threads = max;
  return s;
}

// A task that sleeps `d` inside a declared wait, as a gRPC call does.
std::function<void()> DeclaredWait(std::chrono::duration<double, std::milli> d) {
  return [d] {
    BlockingWait blocking;
    std::this_thread::sleep_for(d);
  };
}

// Most threads the pool had while it ran what was submitted, sampled.
size_t MostThreadsUntilIdle(WorkerPool& pool) {
  size_t most = pool.threads();
  while (!pool.WaitIdleFor(milliseconds(1))) most = std::max(most, pool.threads());
  return std::max(most, pool.threads());
}

TEST(WorkerPoolTest, DeclaredWaitsGetThreads) {
  // Two runnable threads, the rest only for tasks queued behind waiting
  // ones: 32 tasks that each wait 200 ms finish together, not 16 rounds
  // apart.
  WorkerPool pool(Sized(1, 2, 64));
  const double scale = testsupport::TimeScale();
  std::atomic<int> done{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) {
    pool.Submit([&, declared_wait = DeclaredWait(milliseconds(200) * scale)] {
      declared_wait();
      ++done;
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 32);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500) * scale);
  EXPECT_GE(pool.threads(), 32u);
  EXPECT_LE(pool.threads(), 64u);
}

TEST(WorkerPoolTest, NoMoreThreadsThanWaitingTasks) {
  // A thread for every task that waits, and no more (a burst of 500 blocked
  // requests once ended with all 1,024).
  WorkerPool pool(Sized(2, 2, 1024));
  constexpr size_t kTasks = 300;
  std::atomic<size_t> done{0};
  const auto declared_wait = DeclaredWait(
      std::chrono::duration_cast<milliseconds>(milliseconds(300) * testsupport::TimeScale()));
  for (size_t i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      declared_wait();
      ++done;
    });
  }
  const size_t most = MostThreadsUntilIdle(pool);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_GT(most, kTasks / 2);
  EXPECT_LE(most, kTasks);
}

// Pure computation for `rounds` rounds: no call into the C library, whose
// functions an instrumented build intercepts.
uint64_t Compute(uint64_t rounds) {
  volatile uint64_t x = 0;
  for (uint64_t i = 0; i < rounds; ++i) x = x + i;
  return x;
}

// Rounds of Compute that take about `ms` milliseconds on this thread.
uint64_t RoundsFor(double ms) {
  uint64_t rounds = 1 << 16;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    Compute(rounds);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took >= milliseconds(2)) {
      return static_cast<uint64_t>(static_cast<double>(rounds) * ms /
                                   std::chrono::duration<double, std::milli>(took).count());
    }
    rounds *= 2;
  }
}

TEST(WorkerPoolTest, WorkThatDeclaresNoWaitAddsNoThread) {
  // A long queue of tasks that compute, take a contended lock now and then
  // (as request logging does) or sleep a moment without declaring it: the
  // pool stays on its runnable threads, whatever the machine's load makes
  // of the threads' states.
  const double scale = testsupport::TimeScale();
  const uint64_t rounds = RoundsFor(0.2 * scale);
  std::mutex shared;
  const struct {
    const char* name;
    std::function<void()> step;
  } cases[] = {
      {"computing", [&] { Compute(rounds); }},
      {"computing under a contended lock",
       [&] {
         std::lock_guard lock(shared);
         Compute(rounds / 4);
       }},
      {"short sleeps", [] { std::this_thread::sleep_for(std::chrono::microseconds(300)); }},
  };
  for (const auto& c : cases) {
    WorkerPool pool(Sized(2, 2, 64));
    std::atomic<int> done{0};
    // The lock is contended from outside the pool too.
    std::atomic<bool> stop{false};
    std::thread rival([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::lock_guard lock(shared);
        Compute(rounds / 8);
      }
    });
    for (int i = 0; i < 200; ++i) {
      pool.Submit([&] {
        for (int j = 0; j < 10; ++j) c.step();
        done.fetch_add(1, std::memory_order_relaxed);
      });
    }
    const size_t most = MostThreadsUntilIdle(pool);
    stop = true;
    rival.join();
    EXPECT_EQ(done.load(), 200) << c.name;
    EXPECT_EQ(most, 2u) << c.name;
  }
}

TEST(WorkerPoolTest, WorkersBackFromWaitsRunAtMostTwicePerCore) {
  // 16 tasks wait at once while computing tasks queue up behind them; once
  // the waits end, the workers back from them take the queued work only up
  // to twice the runnable threads, not all 16 at once.
  const double scale = testsupport::TimeScale();
  const uint64_t rounds = RoundsFor(2 * scale);
  WorkerPool pool(Sized(2, 2, 64));
  std::atomic<int> computing{0}, most{0}, done{0};
  for (int i = 0; i < 16; ++i) pool.Submit(DeclaredWait(milliseconds(100) * scale));
  for (int i = 0; i < 300; ++i) {
    pool.Submit([&] {
      const int now = computing.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      Compute(rounds);
      computing.fetch_sub(1);
      ++done;
    });
  }
  pool.WaitIdle();
  EXPECT_EQ(done.load(), 300);
  EXPECT_LE(most.load(), 4);
}

TEST(WorkerPoolTest, AWaitWithNothingQueuedAddsNoThread) {
  // Waits of the running tasks add nothing while no task is queued, and a
  // declared wait outside the pool is harmless.
  { DeclaredWait(milliseconds(1))(); }
  WorkerPool pool(Sized(2, 2, 64));
  for (int i = 0; i < 2; ++i) pool.Submit(DeclaredWait(milliseconds(100)));
  EXPECT_EQ(MostThreadsUntilIdle(pool), 2u);
}

TEST(WorkerPoolTest, TheCapHoldsAndQueuedTasksStillRun) {
  // At the cap, queued tasks wait for a worker to finish; none is lost.
  WorkerPool pool(Sized(1, 1, 4));
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i) {
    pool.Submit([&, declared_wait = DeclaredWait(milliseconds(20))] {
      declared_wait();
      ++done;
    });
  }
  EXPECT_LE(MostThreadsUntilIdle(pool), 4u);
  EXPECT_EQ(done.load(), 16);
}

TEST(WorkerPoolTest, ShrinksBackWhenIdle) {
  // Threads added for waiting tasks used to stay for the life of the pool.
  auto sizing = Sized(1, 2, 64);
  // Well above the spread of the burst's end times, so that no thread added
  // for it retires before the burst is over, also in a slower
  // (instrumented) build on a busy machine.
  const double scale = testsupport::TimeScale();
  sizing.idle_timeout = std::chrono::duration_cast<milliseconds>(milliseconds(400) * scale);
  WorkerPool pool(sizing);
  std::atomic<int> done{0};
  auto burst = [&] {
    for (int i = 0; i < 16; ++i) {
      pool.Submit([&, declared_wait = DeclaredWait(milliseconds(100) * scale)] {
        declared_wait();
        ++done;
      });
    }
    pool.WaitIdle();
  };
  burst();
  EXPECT_GT(pool.threads(), 2u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * scale;
  while (pool.threads() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(pool.threads(), 1u);
  // The pool grows again for the next burst, with retired threads joined.
  burst();
  EXPECT_EQ(done.load(), 32);
  EXPECT_GT(pool.threads(), 2u);
}

}  // namespace
}  // namespace pkg::api::httpserver
