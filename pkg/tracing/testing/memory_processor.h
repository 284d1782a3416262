// A span processor for tests that keeps every span handed to it.
#pragma once

#include <mutex>
#include <vector>

#include "pkg/tracing/span_data.h"

namespace pkg::tracing::testing {

// Appends each ended span in the order of the OnEnd calls and counts shutdowns. One mutex guards
// both, so spans may end on other threads while a test reads.
class MemoryProcessor final : public SpanProcessor {
 public:
  void OnEnd(SpanPtr span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown() override {
    std::lock_guard lock(mu_);
    shutdowns_++;
    return Ok();
  }
  std::vector<SpanPtr> Spans() const {
    std::lock_guard lock(mu_);
    // Copied under the lock, so the caller's list stays fixed when more spans end.
    return spans_;
  }
  int shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SpanPtr> spans_;
  int shutdowns_ = 0;
};

}  // namespace pkg::tracing::testing
