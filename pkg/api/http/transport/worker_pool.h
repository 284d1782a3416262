// A pool of threads that run request chains, where blocking calls (gRPC,
// storage, image work) are allowed.
//
// Sizing: at most `runnable_threads` tasks (one per core) run at once, not
// counting the workers inside a declared wait (pkg::BlockingWait: a gRPC
// call, a store request, the image work queue, a shared token check). A task
// waits in the queue while that many run; a worker that declares a wait hands
// its place to the next queued task, on an idle thread or, when none is idle,
// on a new one (up to `max_threads`). Nothing else adds a thread: work that
// only computes, however long the queue, stays on `runnable_threads` threads,
// and the pool's size is that plus the workers actually waiting. A worker
// whose wait ends runs on, and takes further tasks while no more than twice
// `runnable_threads` run (beyond that, workers that finish a task take no
// other); the count falls back to `runnable_threads` as workers enter waits
// without handing out their place, or find no task.
// The pool starts `min_threads` threads; a thread above that which finds no
// task for `idle_timeout` ends, so the pool shrinks back after a burst of
// waits. Idle threads are woken last-idle first, so that those that stay idle
// are the ones that end. Tasks run in FIFO order. All operations are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/blocking_wait.h"

namespace pkg::api::httpserver {

class WorkerPool final : private pkg::WaitObserver {
 public:
  using Task = std::move_only_function<void()>;

  struct Sizing {
    size_t min_threads = 1;
    size_t runnable_threads = 1;
    size_t max_threads = 1;
    // Zero: threads are kept until the pool is destroyed.
    std::chrono::milliseconds idle_timeout{0};
  };

  explicit WorkerPool(Sizing sizing);
  // Runs what is queued, then joins every thread.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  // The same for at most `timeout`; false when tasks still run then.
  bool WaitIdleFor(std::chrono::milliseconds timeout);
  size_t threads() const;
  // Workers inside a declared wait.
  size_t waiting() const;

 private:
  // One worker thread.
  struct Slot {
    std::thread thread;
    std::condition_variable wake;
    bool woken = false;  // handed a place to run; under mu_
  };
  // A worker of this pool declares a wait, or its wait ends.
  void WaitBegins() override;
  void WaitEnds() override;
  // Whether a queued task has no thread on its way to it while fewer than
  // the limit run; with mu_ held.
  bool Wanted() const;
  // Gives the next queued task a place to run, on an idle thread or a new
  // one; with mu_ held. False when no thread can take it now.
  bool Hand();
  // Adds a thread; with mu_ held. False when the system refuses one.
  bool Spawn();
  // Removes the slot of a thread that ends for want of work; with mu_ held.
  void Retire(Slot* slot);
  void Loop(Slot* slot);
  // Waits on `slot` until it is handed a place, the pool stops, or (true)
  // idle_timeout passes; with mu_ held through `lock`.
  bool Idle(Slot* slot, std::unique_lock<std::mutex>& lock);

  const Sizing sizing_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;  // one per live thread
  std::vector<Slot*> idle_;                   // idle threads, the last to idle at the back
  std::vector<std::thread> retired_;          // ended threads, to be joined
  // Threads that count against runnable_threads: running a task outside a
  // declared wait, or handed a place and on their way to a task.
  size_t runnable_ = 0;
  size_t arriving_ = 0;  // of those, handed a place but not yet at the queue
  size_t waiting_ = 0;   // tasks inside a declared wait
  size_t running_ = 0;   // tasks being run
  bool stopping_ = false;
};

}  // namespace pkg::api::httpserver
