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
// always runs. A running job may overlap two of its steps on a second core
// (Alongside), on one of the pool's helper threads: one per slot, started
// with the pool, so an upload never starts a thread of its own.
//
// Failures stay inside the pool: a job (or a step run alongside) that throws
// fails with "image work failed: <what>", the thread that ran it goes on
// serving, and the caller answers it like any failed step. Threads the system
// refuses when the pool starts are done without: fewer slots (with none at
// all, every Run fails at once) or fewer helpers (steps meant to overlap then
// run one after the other).
//
// Thread safety: Run and Alongside may be called from any number of threads
// at once.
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

// Starts a thread that runs `body` with the thread's stop token. Throws, as
// std::jthread's constructor does, when the system refuses a thread.
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)>)>;

class WorkPool {
 public:
  // `slots` 0 means one per core the process may run on (pkg::UsableCores);
  // `memory_budget` in bytes, 0 for none; by default the image library's
  // memory limit in effect (call Genesis first). `start` starts the pool's
  // threads (a plain std::jthread when empty).
  explicit WorkPool(size_t slots = 0, uint64_t memory_budget = MemoryLimit(),
                    ThreadStarter start = nullptr);
  ~WorkPool();  // finishes running jobs, drops queued ones
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Threads started: job slots, and helpers for Alongside.
  size_t slots() const { return threads_.size(); }
  size_t helpers() const { return helpers_.size(); }

  // Runs `job` on a pool thread and returns its status; see the class comment
  // for cancellation and exceptions. The job may reference the caller's data:
  // Run returns only after the job has finished or when it will never start.
  pkg::Status Run(const pkg::Context& ctx, std::function<pkg::Status()> job, uint64_t cost = 0);

  // Runs `side` on a helper thread while `main` runs on the calling thread
  // (a job's), and returns when both have finished: main's status if it
  // failed, else side's. When no helper is free, `side` runs on the calling
  // thread after `main`.
  pkg::Status Alongside(const std::function<pkg::Status()>& main,
                        const std::function<pkg::Status()>& side);

  // Jobs waiting for a slot right now (for tests and metrics).
  size_t queued() const;

 private:
  struct Task;
  struct SideTask;
  void Loop(std::stop_token stop);
  void HelperLoop(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Task>> queue_;
  uint64_t memory_budget_ = 0;
  uint64_t running_cost_ = 0;
  std::vector<std::jthread> threads_;

  std::condition_variable_any helper_cv_;  // guarded by mu_ too
  std::deque<std::shared_ptr<SideTask>> side_queue_;
  std::vector<std::jthread> helpers_;
};

}  // namespace imaging
