#include "pkg/api/http/transport/worker_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace pkg::api::httpserver {

namespace {

// True when the thread `tid` of this process is asleep (state S or D), not
// runnable. Unknown states count as not asleep.
bool Asleep(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
  const char* close_paren = strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  const char state = close_paren[2];
  return state == 'S' || state == 'D';
}

}  // namespace

WorkerPool::WorkerPool(Sizing sizing)
    : sizing_([&] {
        sizing.min_threads = std::max<size_t>(sizing.min_threads, 1);
        sizing.eager_threads = std::max(sizing.eager_threads, sizing.min_threads);
        sizing.max_threads = std::max(sizing.max_threads, sizing.eager_threads);
        return sizing;
      }()) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < sizing_.min_threads; ++i) Spawn();
  if (sizing_.max_threads > sizing_.eager_threads)
    supervisor_ = std::thread([this] { Supervise(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  supervisor_cv_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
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
  ++starting_;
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

void WorkerPool::Submit(Task task) {
  bool wake;
  bool supervise = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Every waiting or starting thread already has a queued task to take.
    if (waiting_ + starting_ < queue_.size()) {
      if (slots_.size() < sizing_.eager_threads) {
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
  std::vector<pid_t> suspects;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty() || slots_.size() >= sizing_.max_threads) {
      for (auto& s : slots_) s->looks = 0;
      supervisor_idle_ = true;
      supervisor_cv_.wait(lock);
      supervisor_idle_ = false;
      continue;
    }
    // Workers that have stayed on one task for enough looks.
    suspects.clear();
    for (auto& s : slots_) {
      if (!s->busy.load(std::memory_order_relaxed)) {
        s->looks = 0;
        continue;
      }
      if (s->looks > 0 && s->seen_task == s->task) {
        ++s->looks;
      } else {
        s->seen_task = s->task;
        s->looks = 1;
      }
      if (s->looks >= sizing_.blocked_looks) suspects.push_back(s->tid);
    }
    if (!suspects.empty()) {
      lock.unlock();
      size_t blocked = 0;
      for (pid_t tid : suspects) blocked += Asleep(tid) ? 1 : 0;
      lock.lock();
      // Waiting threads and threads still starting each take a queued task.
      const size_t taken = waiting_ + starting_;
      const size_t wanting = queue_.size() > taken ? queue_.size() - taken : 0;
      const size_t add = std::min({blocked, wanting, sizing_.max_threads - slots_.size()});
      for (size_t i = 0; i < add; ++i) Spawn();
      // A worker counted once is counted again only after as many looks.
      if (add > 0) {
        for (auto& s : slots_) {
          if (s->looks >= sizing_.blocked_looks) s->looks = 1;
        }
      }
    }
    supervisor_cv_.wait_for(lock, sizing_.tick);
  }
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

void WorkerPool::Loop(Slot* slot) {
  std::unique_lock lock(mu_);
  slot->tid = gettid();
  --starting_;
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++waiting_;
      bool woken = true;
      if (sizing_.idle_timeout.count() > 0) {
        woken = work_cv_.wait_for(lock, sizing_.idle_timeout,
                                  [&] { return !queue_.empty() || stopping_; });
      } else {
        work_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      }
      --waiting_;
      if (!woken && slots_.size() > sizing_.min_threads) {
        Retire(slot);  // `slot` is gone: touch nothing of it
        return;
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    slot->busy.store(true, std::memory_order_relaxed);
    ++slot->task;
    lock.unlock();
    task();
    task = nullptr;  // release captures outside the lock
    // Relaxed: a plain store, no ordering that would make an instrumented
    // build's runtime take a lock here, while the worker still counts as
    // being on its task.
    slot->busy.store(false, std::memory_order_relaxed);
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace pkg::api::httpserver
