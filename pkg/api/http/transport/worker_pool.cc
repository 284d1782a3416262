#include "pkg/api/http/transport/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace pkg::api::httpserver {

WorkerPool::WorkerPool(Sizing sizing)
    : sizing_([&] {
        sizing.min_threads = std::max<size_t>(sizing.min_threads, 1);
        sizing.runnable_threads = std::max<size_t>(sizing.runnable_threads, 1);
        sizing.max_threads =
            std::max({sizing.max_threads, sizing.min_threads, sizing.runnable_threads});
        return sizing;
      }()) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < sizing_.min_threads; ++i) {
    // A new thread arrives with a place to run; these give theirs up at once
    // unless a task came meanwhile.
    if (Spawn()) {
      ++runnable_;
      ++arriving_;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Slot* s : idle_) s->wake.notify_one();
  }
  // Threads retire only while the pool runs; none does once stopping_ is set.
  for (auto& s : slots_) s->thread.join();
  for (auto& t : retired_) t.join();
}

bool WorkerPool::Spawn() {
  // Threads that ended meanwhile have left the lock behind them and end at
  // once.
  for (auto& t : retired_) t.join();
  retired_.clear();
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  try {
    slot->thread = std::thread([this, s] { Loop(s); });
  } catch (const std::system_error&) {
    return false;  // out of threads for now: the queued tasks wait
  }
  slots_.push_back(std::move(slot));
  return true;
}

void WorkerPool::Retire(Slot* slot) {
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->get() == slot) {
      retired_.push_back(std::move((*it)->thread));
      slots_.erase(it);
      return;
    }
  }
}

bool WorkerPool::Wanted() const {
  return queue_.size() > arriving_ && runnable_ < sizing_.runnable_threads;
}

bool WorkerPool::Hand() {
  if (!idle_.empty()) {
    Slot* s = idle_.back();
    idle_.pop_back();
    s->woken = true;
    s->wake.notify_one();
  } else if (slots_.size() >= sizing_.max_threads || !Spawn()) {
    return false;
  }
  ++runnable_;
  ++arriving_;
  return true;
}

void WorkerPool::Submit(Task task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (Wanted()) Hand();
}

void WorkerPool::WaitBegins() {
  std::lock_guard lock(mu_);
  --runnable_;
  ++waiting_;
  // Only a declared wait, while tasks are queued, wakes or adds a worker.
  if (Wanted()) Hand();
}

void WorkerPool::WaitEnds() {
  std::lock_guard lock(mu_);
  --waiting_;
  ++runnable_;
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

bool WorkerPool::WaitIdleFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

size_t WorkerPool::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool WorkerPool::Idle(Slot* slot, std::unique_lock<std::mutex>& lock) {
  idle_.push_back(slot);
  bool timed_out = false;
  while (!slot->woken && !stopping_ && !timed_out) {
    if (sizing_.idle_timeout.count() > 0) {
      timed_out = slot->wake.wait_for(lock, sizing_.idle_timeout) == std::cv_status::timeout &&
                  !slot->woken;
    } else {
      slot->wake.wait(lock);
    }
  }
  // Whoever handed it a place took it off the idle list.
  if (!slot->woken) std::erase(idle_, slot);
  return timed_out;
}

void WorkerPool::Loop(Slot* slot) {
  pkg::BlockingWait::Observe(this);
  std::unique_lock lock(mu_);
  --arriving_;
  // Here the thread holds a place to run (counted in runnable_).
  for (;;) {
    // A place is kept for the next task unless there is none, or workers
    // whose wait ended have taken the count past twice the limit. Up to that,
    // a worker back from a wait takes the next task itself instead of
    // sleeping until the next wait hands it a place again: that pair of
    // context switches cost a part-signing request about a fifth of its CPU.
    // The count falls back to the limit as workers enter waits (which then
    // hand out no place) or find the queue empty.
    const bool over = runnable_ > 2 * sizing_.runnable_threads && !stopping_;
    if (!queue_.empty() && !over) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // release captures outside the lock
      lock.lock();
      --running_;
      if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
      continue;
    }
    --runnable_;
    for (;;) {
      if (stopping_ && queue_.empty()) return;
      if (stopping_) {
        // Stopping: what is queued runs on whichever thread is free.
        ++runnable_;
        break;
      }
      const bool timed_out = Idle(slot, lock);
      if (slot->woken) {
        slot->woken = false;  // handed a place, counted by the hand
        --arriving_;
        break;
      }
      if (timed_out && !stopping_ && slots_.size() > sizing_.min_threads) {
        Retire(slot);  // `slot` is gone: touch nothing of it
        return;
      }
    }
  }
}

}  // namespace pkg::api::httpserver
