// The bytes that the request bodies held by a listener's connections may take
// together (internal to the transport).
#pragma once

#include <atomic>
#include <cstdint>

namespace pkg::api::httpserver {

class BodyBudget {
 public:
  explicit BodyBudget(uint64_t capacity) : left_(static_cast<int64_t>(capacity)) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes when that many are left; false otherwise.
  bool TryTake(uint64_t n) {
    int64_t left = left_.load(std::memory_order_relaxed);
    while (left >= static_cast<int64_t>(n)) {
      if (left_.compare_exchange_weak(left, left - static_cast<int64_t>(n))) return true;
    }
    return false;
  }
  void Give(uint64_t n) { left_.fetch_add(static_cast<int64_t>(n)); }
  int64_t left() const { return left_.load(); }

 private:
  std::atomic<int64_t> left_;
};

}  // namespace pkg::api::httpserver
