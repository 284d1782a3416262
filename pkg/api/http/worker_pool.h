// A pool of threads that run request chains, where blocking calls (gRPC,
// storage, image work) are allowed.
//
// Sizing: the pool starts `min_threads` threads. A task that arrives while
// every thread is busy adds a thread at once as long as the pool has fewer
// than `eager_threads`; beyond that, a supervisor adds threads only for tasks
// that have waited longer than `grow_after` (handlers blocked in outgoing
// calls), up to `max_threads`. CPU-bound load thus runs on about as many
// threads as there are cores, while blocking load still gets a thread per
// waiting task within a few milliseconds. Threads are kept until the pool is
// destroyed; tasks run in FIFO order. All operations are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pkg::api::httpserver {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  struct Sizing {
    size_t min_threads = 1;
    size_t eager_threads = 1;
    size_t max_threads = 1;
    std::chrono::microseconds grow_after{2000};
  };

  explicit WorkerPool(Sizing sizing);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  size_t threads() const;

 private:
  struct Queued {
    Task task;
    Clock::time_point since;
  };
  void Spawn();  // with mu_ held
  void Loop();
  void Supervise();

  const Sizing sizing_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::condition_variable supervisor_cv_;
  std::deque<Queued> queue_;
  std::vector<std::thread> threads_;
  std::thread supervisor_;
  size_t waiting_ = 0;  // threads blocked waiting for a task
  size_t running_ = 0;  // tasks being run
  bool stopping_ = false;
  bool supervisor_idle_ = false;  // waits to be told that tasks queue up
};

}  // namespace pkg::api::httpserver
