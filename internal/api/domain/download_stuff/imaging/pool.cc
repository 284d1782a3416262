/*
 * Runs image jobs on a fixed set of threads, in order of arrival, with an optional bound on the
 * summed cost of running jobs. Run queues a task and blocks its caller until Loop has finished it,
 * the context ends while it is still queued, or the pool is destroyed. A running job may call
 * Alongside to hand a second step to the helper threads through a queue of its own. One mutex
 * guards both queues, the running cost and the tasks' states and results; it is released while
 * work runs.
 */
#include "internal/api/domain/download_stuff/imaging/pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stop_token>
#include <string>

#include "pkg/core/blocking_wait.h"
#include "pkg/core/cores.h"

namespace imaging {
namespace {

// `work`'s status, or the failure of the exception it threw: image work
// never throws past the pool.
pkg::Status Caught(const std::function<pkg::Status()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return pkg::Fail(std::string("image work failed: ") + e.what());
  } catch (...) {
    return pkg::Fail("image work failed: unknown exception");
  }
}

// Starts up to `n` threads running `body` into `into`, until the system
// refuses one.
void StartThreads(size_t n, const ThreadStarter& start, std::vector<std::jthread>& into,
                  const std::function<void(std::stop_token)>& body) {
  into.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      into.push_back(start ? start(body) : std::jthread(body));
    } catch (const std::exception&) {
      // Threads already started are kept: with 2 slots and a third start refused after the job
      // threads, the pool has 2 slots and 0 helpers.
      return;
    }
  }
}

}  // namespace

struct WorkPool::Task {
  std::function<pkg::Status()> job;
  uint64_t cost = 0;
  pkg::Status result;
  enum { kQueued, kRunning, kDone, kDropped } state = kQueued;
};

struct WorkPool::SideTask {
  // Borrowed from the caller of Alongside, which does not return while a helper may still use it.
  const std::function<pkg::Status()>* work = nullptr;
  pkg::Status result;
  enum { kQueued, kRunning, kDone } state = kQueued;
};

WorkPool::WorkPool(size_t slots, uint64_t memory_budget, ThreadStarter start)
    : memory_budget_(memory_budget) {
  if (slots == 0) slots = pkg::UsableCores();
  StartThreads(slots, start, threads_, [this](std::stop_token stop) { Loop(stop); });
  StartThreads(threads_.size(), start, helpers_,
               [this](std::stop_token stop) { HelperLoop(stop); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    // Emptied before the stop request, because a stopped wait still returns true while its
    // condition holds, and Loop would go on taking jobs.
    for (auto& t : queue_) t->state = Task::kDropped;
    queue_.clear();
  }
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
  threads_.clear();  // joins; running jobs finish, helpers still serve them
  for (auto& t : helpers_) t.request_stop();
  helper_cv_.notify_all();
  helpers_.clear();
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
      // With a budget of 100 and 60 running, a head of cost 40 starts and one of 60 waits, holding
      // back cheaper jobs behind it. A job of cost 1000 starts once the running cost is 0.
      return !queue_.empty() && (memory_budget_ == 0 || running_cost_ == 0 ||
                                 running_cost_ + queue_.front()->cost <= memory_budget_);
    });
    if (!ready) return;
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    task->state = Task::kRunning;
    running_cost_ += task->cost;
    lock.unlock();
    pkg::Status result = Caught(task->job);
    lock.lock();
    running_cost_ -= task->cost;
    task->result = std::move(result);
    task->state = Task::kDone;
    // Wakes all, since callers of Run and idle job threads share this variable.
    cv_.notify_all();
  }
}

void WorkPool::HelperLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (helper_cv_.wait(lock, stop, [this] { return !side_queue_.empty(); })) {
    std::shared_ptr<SideTask> task = std::move(side_queue_.front());
    side_queue_.pop_front();
    task->state = SideTask::kRunning;
    lock.unlock();
    pkg::Status result = Caught(*task->work);
    lock.lock();
    task->result = std::move(result);
    task->state = SideTask::kDone;
    helper_cv_.notify_all();
  }
}

pkg::Status WorkPool::Run(const pkg::Context& ctx, std::function<pkg::Status()> job,
                          uint64_t cost) {
  if (ctx.Done()) return pkg::Fail(ctx.Err());
  if (threads_.empty()) return pkg::Fail("image work pool: no thread could be started");
  auto task = std::make_shared<Task>();
  task->job = std::move(job);
  task->cost = cost;
  // Wakes this waiter when the request is cancelled. Made before the lock is
  // taken (it may run at once) and so destroyed after it is released.
  std::stop_callback on_cancel(ctx.StopToken(), [this] {
    // Taking the lock keeps the wake-up from falling between the waiter's check of the context and
    // its wait, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  pkg::BlockingWait blocking;
  std::unique_lock lock(mu_);
  queue_.push_back(task);
  cv_.notify_all();
  const auto deadline = ctx.Deadline();
  while (true) {
    if (task->state == Task::kDone) return std::move(task->result);
    if (task->state == Task::kDropped) return pkg::Fail("image work pool: stopped");
    // A job that has started is waited for even after cancellation, as it may use the caller's
    // variables.
    if (task->state == Task::kQueued && ctx.Done()) {
      std::erase(queue_, task);
      // With the head gone, the next task may fit the budget.
      cv_.notify_all();
      return pkg::Fail(ctx.Err());
    }
    if (deadline && task->state == Task::kQueued) {
      // Sleeps until the deadline but at most one second, then checks again: 20 ms away means one
      // short wait, 5 s several.
      cv_.wait_until(
          lock, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(
                    std::min(*deadline, pkg::Context::Clock::now() + std::chrono::seconds(1))));
    } else {
      cv_.wait(lock);
    }
  }
}

pkg::Status WorkPool::Alongside(const std::function<pkg::Status()>& main,
                                const std::function<pkg::Status()>& side) {
  auto task = std::make_shared<SideTask>();
  task->work = &side;
  {
    std::lock_guard lock(mu_);
    side_queue_.push_back(task);
  }
  helper_cv_.notify_all();
  pkg::Status main_result = Caught(main);
  std::unique_lock lock(mu_);
  // Checked and removed under one lock, so the side step runs exactly once, even with no helpers.
  if (task->state == SideTask::kQueued) {
    // No helper took it: it runs here, after main.
    std::erase(side_queue_, task);
    lock.unlock();
    pkg::Status side_result = Caught(side);
    return main_result ? side_result : main_result;
  }
  // Waits even if main failed; main's failure then takes precedence over the side step's.
  helper_cv_.wait(lock, [&] { return task->state == SideTask::kDone; });
  return main_result ? std::move(task->result) : main_result;
}

}  // namespace imaging
