#include "pkg/api/http/worker_pool.h"

#include <algorithm>

namespace pkg::api::httpserver {

WorkerPool::WorkerPool(size_t min_threads, size_t max_threads)
    : max_threads_(std::max<size_t>({max_threads, min_threads, 1})) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < std::max<size_t>(min_threads, 1); ++i) Spawn();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Spawn() { threads_.emplace_back([this] { Loop(); }); }

void WorkerPool::Submit(Task task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Every waiting thread already has a queued task to take: add a thread.
    if (waiting_ < queue_.size() && threads_.size() < max_threads_) Spawn();
    wake = waiting_ > 0;
  }
  if (wake) work_cv_.notify_one();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++waiting_;
      work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace pkg::api::httpserver
