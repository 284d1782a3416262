// One probe at a time for any number of concurrent checks: a check that finds
// a probe in flight waits for that probe's outcome instead of starting
// another.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace pkg::tools::health {

class SharedProbe {
 public:
  // Runs `probe` unless another caller's probe is in flight, and returns the
  // outcome of the probe it ran or waited for. A probe that throws counts as
  // failed (false): its waiters get that outcome too, and the next call
  // probes afresh. Thread-safe.
  bool Run(const std::function<bool()>& probe) {
    std::shared_future<bool> outcome;
    std::optional<std::promise<bool>> mine;
    {
      std::lock_guard lock(mu_);
      if (inflight_) {
        outcome = *inflight_;
      } else {
        mine.emplace();
        inflight_ = mine->get_future().share();
        outcome = *inflight_;
      }
    }
    if (mine) {
      bool up = false;
      try {
        up = probe();
      } catch (...) {
        up = false;
      }
      std::lock_guard lock(mu_);
      mine->set_value(up);
      inflight_.reset();
    }
    return outcome.get();
  }

 private:
  std::mutex mu_;
  std::optional<std::shared_future<bool>> inflight_;
};

}  // namespace pkg::tools::health
