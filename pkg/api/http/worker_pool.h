// A pool of threads that run request chains, where blocking calls (gRPC,
// storage, image work) are allowed.
//
// The pool starts `min_threads` threads and adds one whenever a task arrives
// while every thread is busy, up to `max_threads`; tasks wait in FIFO order
// beyond that. Threads are kept until the pool is destroyed. All operations
// are thread-safe.
#pragma once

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

  WorkerPool(size_t min_threads, size_t max_threads);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);
  // Blocks until no task is queued or running.
  void WaitIdle();
  size_t threads() const;

 private:
  void Spawn();  // with mu_ held
  void Loop();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // threads blocked waiting for a task
  size_t running_ = 0;  // tasks being run
  bool stopping_ = false;
};

}  // namespace pkg::api::httpserver
