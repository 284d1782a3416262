/*
 * Keeps tasks in one FIFO queue that a growing set of threads empties, with one mutex guarding the
 * queue, the thread list and the counters. Submit appends a task and, depending on the load, wakes
 * a waiting thread, starts a new one or alerts the supervisor, which adds threads once tasks have
 * waited too long. Threads look at the stop flag only when the queue is empty, so destruction
 * drains it first.
 */
#include "pkg/api/http/worker_pool.h"

#include <algorithm>

namespace pkg::api::httpserver {

// Raises each limit to at least the one before it, so {0, 4, 2} becomes 1, 4, 4; with max equal to
// eager no supervisor is started.
WorkerPool::WorkerPool(Sizing sizing) : sizing_([&] {
  sizing.min_threads = std::max<size_t>(sizing.min_threads, 1);
  sizing.eager_threads = std::max(sizing.eager_threads, sizing.min_threads);
  sizing.max_threads = std::max(sizing.max_threads, sizing.eager_threads);
  return sizing;
}()) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < sizing_.min_threads; ++i) Spawn();
  if (sizing_.max_threads > sizing_.eager_threads) supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  supervisor_cv_.notify_all();
  // The supervisor goes first, since it can append to threads_, which the next loop walks without
  // the lock.
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Spawn() { threads_.emplace_back([this] { Loop(); }); }

void WorkerPool::Submit(Task task) {
  bool wake;
  bool supervise = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Queued{std::move(task), Clock::now()});
    // Every waiting thread already has a queued task to take.
    if (waiting_ < queue_.size()) {
      if (threads_.size() < sizing_.eager_threads) {
        Spawn();
      } else if (supervisor_idle_) {
        supervisor_idle_ = false;
        supervise = true;
      }
    }
    wake = waiting_ > 0;
  }
  if (wake) work_cv_.notify_one();
  if (supervise) supervisor_cv_.notify_one();
}

void WorkerPool::Supervise() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty() || threads_.size() >= sizing_.max_threads) {
      supervisor_idle_ = true;
      supervisor_cv_.wait(lock);
      supervisor_idle_ = false;
      continue;
    }
    const auto oldest = queue_.front().since;
    const auto due = oldest + sizing_.grow_after;
    if (Clock::now() < due) {
      supervisor_cv_.wait_until(lock, due);
      continue;
    }
    // Tasks are stuck behind busy (likely blocked) threads: one thread for
    // every task that has waited too long and that no idle thread will take.
    const auto limit = Clock::now() - sizing_.grow_after;
    size_t stuck = 0;
    for (const Queued& q : queue_) {
      if (q.since > limit) break;
      ++stuck;
    }
    // With 5 overdue tasks and 2 waiting threads this asks for 3 more, cut below to the room left
    // under max_threads.
    size_t add = stuck > waiting_ ? stuck - waiting_ : 0;
    add = std::min(add, sizing_.max_threads - threads_.size());
    for (size_t i = 0; i < add; ++i) Spawn();
    if (add > 0) work_cv_.notify_all();
    // Gives new threads time to take the lock and their tasks; counting again at once would add
    // threads for the same tasks twice.
    supervisor_cv_.wait_for(lock, sizing_.grow_after);
  }
}

// Must not be called from a task: that task counts in running_, so the wait would never end.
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
    Task task = std::move(queue_.front().task);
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
