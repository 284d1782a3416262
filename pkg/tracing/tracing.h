// Tracing API used by every layer.
//
// Spans come from named tracers of the process-wide tracer provider. Until
// tracing is enabled the provider is inert: spans record nothing and cost
// next to nothing. A SpanGuard ends its span on every exit path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace pkg::tracing {

enum class SpanKind : uint8_t { kInternal, kServer, kClient, kProducer, kConsumer };

struct SpanData;  // the recorded state of a sampled span (implementation detail)

// A handle to one span; a default-constructed span is inert.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

  bool IsRecording() const { return data_ != nullptr; }
  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, const char* value) {
    SetAttribute(key, std::string_view(value));
  }
  void SetAttribute(std::string_view key, int64_t value);
  void SetAttribute(std::string_view key, bool value);
  void SetAttribute(std::string_view key, double value);
  // Marks the span failed with `description` and records the error event.
  void RecordError(const Error& error);
  void SetStatusError(std::string_view description);
  void SetStatusOk();
  // Ends the span (once; later calls do nothing).
  void End();

  const std::shared_ptr<SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<SpanData> data_;
};

// Ends the span when it goes out of scope.
class SpanGuard {
 public:
  SpanGuard() = default;
  explicit SpanGuard(Span span) : span_(std::move(span)) {}
  SpanGuard(SpanGuard&& o) noexcept : span_(std::exchange(o.span_, Span())) {}
  SpanGuard& operator=(SpanGuard&& o) noexcept {
    if (this != &o) {
      span_.End();
      span_ = std::exchange(o.span_, Span());
    }
    return *this;
  }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() { span_.End(); }

  Span* operator->() { return &span_; }
  Span& span() { return span_; }

 private:
  Span span_;
};

struct TracerState;  // provider-side state (implementation detail)

class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(std::string name) : name_(std::move(name)) {}

  // Starts a span as a child of the context's span (or of a remote parent
  // carried by the context) and returns the context carrying the new span.
  std::pair<Context, SpanGuard> Start(const Context& ctx, std::string_view span_name,
                                      SpanKind kind = SpanKind::kInternal) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A tracer of the process-wide provider (inert until tracing is enabled).
Tracer GetTracer(std::string_view name);

// The span carried by the context (inert when none).
Span SpanFromContext(const Context& ctx);

}  // namespace pkg::tracing
