// The pool that runs CPU-heavy image work (decode, scale, encode) off the
// request workers and the I/O threads.
//
// A pool admits at most `slots` jobs at once (by default one per core); more
// jobs wait in a first-come queue. A job waits cancellably: when the
// context's stop token fires (the client hung up) or its deadline passes
// while the job is still queued, the job is dropped without running and Run
// returns the context's error. A job that has started runs to its end (a
// library call cannot be interrupted) and Run returns its result; the job
// itself checks the context between its steps.
//
// Bounding jobs, not threads, also bounds memory: the decoded rasters of a
// job live only while it runs. Each job also states its cost, the pixel
// memory it will hold; a job waits while the running jobs' costs and its own
// would pass the pool's memory budget (the image library's memory limit), so
// concurrent large images queue instead of failing on that limit. A job alone
// always runs. A job may use one helper thread of its own (RunAlongside) to
// overlap two steps on a second core.
//
// Thread safety: Run may be called from any number of threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/domain/download_stuff/imaging/library.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace imaging {

class WorkPool {
 public:
  // `slots` 0 means std::thread::hardware_concurrency() (at least 1);
  // `memory_budget` in bytes, 0 for none; by default the image library's
  // memory limit in effect (call Genesis first).
  explicit WorkPool(size_t slots = 0, uint64_t memory_budget = MemoryLimit());
  ~WorkPool();  // finishes running jobs, drops queued ones
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  size_t slots() const { return threads_.size(); }

  // Runs `job` on a pool thread and returns its status; see the class comment
  // for cancellation. The job may reference the caller's data: Run returns
  // only after the job has finished or when it will never start.
  pkg::Status Run(const pkg::Context& ctx, std::function<pkg::Status()> job, uint64_t cost = 0);

  // Jobs waiting for a slot right now (for tests and metrics).
  size_t queued() const;

 private:
  struct Task;
  void Loop(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  uint64_t memory_budget_ = 0;
  uint64_t running_cost_ = 0;
  std::vector<std::jthread> threads_;
};

// Runs `side` on a thread of its own while `main` runs on the calling thread,
// and returns when both have finished: first main's status if it failed,
// else side's.
pkg::Status RunAlongside(const std::function<pkg::Status()>& main,
                         const std::function<pkg::Status()>& side);

}  // namespace imaging
