// A pool of threads that run request chains, where blocking calls (gRPC,
// storage, image work) are allowed.
//
// Sizing: the pool starts `min_threads` threads. A task that arrives while
// every thread is busy adds a thread at once as long as the pool has fewer
// than `eager_threads`. Beyond that, threads are added only for workers that
// are blocked: while tasks wait, a supervisor looks every `tick` at the
// workers, and counts those that it has seen on one task for
// `blocked_looks` looks in a row and whose thread is asleep (waiting for I/O,
// a lock or a timer) rather than runnable; it adds that many threads (no more
// than tasks are waiting for a thread, counting threads added but not yet
// started as taken, and up to `max_threads`). A worker whose task has
// returned counts as done even while it waits for the pool's own lock. Short waits, such as for a
// contended lock on a busy machine, are thus not taken for blocking. CPU-bound load thus stays on
// about as many threads as there are cores even when the machine is busy, while handlers blocked in
// outgoing calls get fresh threads within a few ticks. A thread above
// `min_threads` that finds no task for `idle_timeout` ends, so the pool
// shrinks back after a burst. Tasks run in FIFO order. All operations are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pkg::api::httpserver {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Sizing {
    size_t min_threads = 1;
    size_t eager_threads = 1;
    size_t max_threads = 1;
    std::chrono::microseconds tick{2000};
    unsigned blocked_looks = 3;
    // Zero: threads are kept until the pool is destroyed.
    std::chrono::milliseconds idle_timeout{0};
  };

  explicit WorkerPool(Sizing sizing);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  // The same for at most `timeout`; false when tasks still run then.
  bool WaitIdleFor(std::chrono::milliseconds timeout);
  size_t threads() const;

 private:
  // What the supervisor knows of one worker thread.
  struct Slot {
    std::thread thread;
    pid_t tid = 0;
    // Set under mu_ when a task is taken; cleared without it as soon as the
    // task returns, so that a worker that then waits for mu_ is not seen as
    // blocked in its task. Only a hint for the supervisor: relaxed order.
    std::atomic<bool> busy{false};
    uint64_t task = 0;  // number of the task it runs (or ran last)
    // Kept by the supervisor: the task of its last look and in how many
    // looks in a row it was seen.
    uint64_t seen_task = 0;
    unsigned looks = 0;
  };
  // Adds a thread; with mu_ held. False when the system refuses one.
  bool Spawn();
  // Removes the slot of a thread that ends for want of work; with mu_ held.
  void Retire(Slot* slot);
  void Loop(Slot* slot);
  void Supervise();

  const Sizing sizing_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::condition_variable supervisor_cv_;
  std::deque<Task> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;  // one per live thread
  std::vector<std::thread> retired_;          // ended threads, to be joined
  std::thread supervisor_;
  size_t waiting_ = 0;   // threads blocked waiting for a task
  size_t starting_ = 0;  // threads added that have not yet looked for a task
  size_t running_ = 0;   // tasks being run
  bool stopping_ = false;
  bool supervisor_idle_ = false;  // waits to be told that tasks queue up
};

}  // namespace pkg::api::httpserver
