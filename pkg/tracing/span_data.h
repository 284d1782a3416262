// The recorded state of spans and the interfaces that carry finished spans
// to an exporter. Components that only open spans do not need this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

using AttributeValue = std::variant<std::string, int64_t, bool, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

// Most spans carry a handful of attributes: they live inside the span.
using AttributeList = boost::container::small_vector<Attribute, 4>;

struct Event {
  std::string name;
  uint64_t time_unix_nano = 0;
  AttributeList attributes;
};

enum class StatusCode : uint8_t { kUnset, kError, kOk };

// The attributes describing this process, sorted by key.
struct Resource {
  std::map<std::string, std::string> attributes;
};

// Per-span bounds; what goes beyond them is counted as dropped.
inline constexpr size_t kMaxAttributesPerSpan = 128;
inline constexpr size_t kMaxEventsPerSpan = 128;

struct ProviderCore;

// Guards a span's mutable part. Spans are nearly always touched by one thread
// at a time, so an uncontended exchange is all it costs; a waiter yields.
class SpanLock {
 public:
  void lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

// One span. Fields other than the ones under `mu` are fixed when the span
// starts; everything is frozen once `ended` is set, and only ended spans
// reach processors and exporters.
struct SpanData {
  // User-provided so that make_shared does not zero the whole object before
  // the member initializers run.
  SpanData() {}

  SpanContext context;
  SpanID parent_span_id;  // invalid for a root span
  bool parent_remote = false;
  bool recording = false;
  SpanKind kind = SpanKind::kInternal;
  std::string name;
  std::string scope;  // name of the tracer that made the span
  uint64_t start_unix_nano = 0;
  // The provider that made the span; null for a remote parent. Installed
  // providers live as long as the process, so a plain pointer suffices.
  const ProviderCore* provider = nullptr;

  SpanLock mu;
  bool ended = false;
  uint64_t end_unix_nano = 0;
  AttributeList attributes;
  uint32_t dropped_attributes = 0;
  std::vector<Event> events;
  uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

using SpanPtr = std::shared_ptr<const SpanData>;

// Receives every span that ends with the sampled flag. OnEnd is called on
// the request path and must not block.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanPtr span) = 0;
  // Exports everything queued so far; waits at most until ctx's deadline.
  virtual Status ForceFlush(const Context& ctx) = 0;
  // Exports what is queued, then stops; later spans are dropped.
  virtual Status Shutdown() = 0;
};

// Sends one batch of ended spans somewhere. Called from one thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // `ctx` carries the export's deadline.
  virtual Status Export(const Context& ctx, std::span<const SpanPtr> spans) = 0;
  virtual Status Shutdown() = 0;
};

// Current time as nanoseconds since the Unix epoch.
uint64_t NowUnixNano();

}  // namespace pkg::tracing
