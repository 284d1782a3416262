#include "internal/api/domain/download_stuff/imaging/pool.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>

namespace imaging {

struct WorkPool::Task {
  std::function<pkg::Status()> job;
  uint64_t cost = 0;
  pkg::Status result;
  enum { kQueued, kRunning, kDone, kDropped } state = kQueued;
};

WorkPool::WorkPool(size_t slots, uint64_t memory_budget) : memory_budget_(memory_budget) {
  if (slots == 0) slots = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(slots);
  for (size_t i = 0; i < slots; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    for (auto& t : queue_) t->state = Task::kDropped;
    queue_.clear();
  }
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins
}

size_t WorkPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkPool::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    // First come, first served: the head of the queue waits until its cost
    // fits beside the running jobs (or nothing else runs).
    const bool ready = cv_.wait(lock, stop, [this] {
      return !queue_.empty() && (memory_budget_ == 0 || running_cost_ == 0 ||
                                 running_cost_ + queue_.front()->cost <= memory_budget_);
    });
    if (!ready) return;
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    task->state = Task::kRunning;
    running_cost_ += task->cost;
    lock.unlock();
    pkg::Status result = task->job();
    lock.lock();
    running_cost_ -= task->cost;
    task->result = std::move(result);
    task->state = Task::kDone;
    cv_.notify_all();
  }
}

pkg::Status WorkPool::Run(const pkg::Context& ctx, std::function<pkg::Status()> job,
                          uint64_t cost) {
  if (ctx.Done()) return pkg::Fail(ctx.Err());
  auto task = std::make_shared<Task>();
  task->job = std::move(job);
  task->cost = cost;
  // Wakes this waiter when the request is cancelled. Made before the lock is
  // taken (it may run at once) and so destroyed after it is released.
  std::stop_callback on_cancel(ctx.StopToken(), [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  queue_.push_back(task);
  cv_.notify_all();
  const auto deadline = ctx.Deadline();
  while (true) {
    if (task->state == Task::kDone) return std::move(task->result);
    if (task->state == Task::kDropped) return pkg::Fail("image work pool: stopped");
    if (task->state == Task::kQueued && ctx.Done()) {
      std::erase(queue_, task);
      cv_.notify_all();
      return pkg::Fail(ctx.Err());
    }
    if (deadline && task->state == Task::kQueued) {
      cv_.wait_until(
          lock, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(
                    std::min(*deadline, pkg::Context::Clock::now() + std::chrono::seconds(1))));
    } else {
      cv_.wait(lock);
    }
  }
}

pkg::Status RunAlongside(const std::function<pkg::Status()>& main,
                         const std::function<pkg::Status()>& side) {
  pkg::Status side_result;
  std::thread helper([&] { side_result = side(); });
  pkg::Status main_result = main();
  helper.join();
  if (!main_result) return main_result;
  return side_result;
}

}  // namespace imaging
