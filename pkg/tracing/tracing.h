// Tracing API used by every layer.
//
// Spans come from named tracers of the process-wide tracer provider. Until a
// provider is installed (tracing enabled at start-up) the provider is inert:
// Start returns the context unchanged and an inert span that records nothing,
// at the cost of one atomic load. A SpanGuard ends its span on every exit path.
//
// Typical use in a component:
//
//   Interactor::Interactor(...) : tracer_(pkg::tracing::GetTracer("domain")) {}
//   pkg::Status Interactor::CreateRecord(const pkg::Context& ctx, ...) {
//     auto [sctx, span] = tracer_.Start(ctx, "download_stuff.CreateRecord");
//     return api_->CreateRecord(sctx, ...);   // children hang under the span
//   }
//
// Spans are safe to use from several threads; a span's data is frozen once it
// has ended.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace pkg::tracing {

enum class SpanKind : uint8_t { kInternal, kServer, kClient, kProducer, kConsumer };

// A 16-byte trace ID; all zeros is invalid.
struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 32 lower-case hex digits
  bool operator==(const TraceID&) const = default;
};

// An 8-byte span ID; all zeros is invalid.
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 16 lower-case hex digits
  bool operator==(const SpanID&) const = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

// The part of a span that crosses process boundaries ("traceparent",
// "tracestate").
struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  std::string trace_state;  // the W3C tracestate text, already validated
  bool remote = false;      // received from a caller rather than made here

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

struct SpanData;  // the state of a span (pkg/tracing/span_data.h)

// A handle to one span; a default-constructed span is inert.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

  // True when the span records attributes and status (it may still not be
  // exported: only sampled spans are).
  bool IsRecording() const;
  // The span's identity; invalid for an inert span.
  SpanContext GetSpanContext() const;

  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, const char* value) {
    SetAttribute(key, std::string_view(value));
  }
  void SetAttribute(std::string_view key, const std::string& value) {
    SetAttribute(key, std::string_view(value));
  }
  void SetAttribute(std::string_view key, int64_t value);
  template <std::integral T>
  requires(!std::same_as<T, bool> &&
           !std::same_as<T, int64_t>) void SetAttribute(std::string_view key, T value) {
    SetAttribute(key, static_cast<int64_t>(value));
  }
  void SetAttribute(std::string_view key, bool value);
  void SetAttribute(std::string_view key, double value);
  // Adds a timestamped event with text attributes.
  void AddEvent(std::string_view name,
                std::initializer_list<std::pair<std::string_view, std::string_view>> attrs = {});
  // Marks the span failed with the error's text and records an "exception"
  // event carrying that text.
  void RecordError(const Error& error);
  // Status follows the OpenTelemetry rules: Ok is final, Error may be
  // replaced by Ok, and only Error keeps a description.
  void SetStatusError(std::string_view description);
  void SetStatusOk();
  // Ends the span (once; later calls do nothing). A sampled span is handed
  // to the provider's processor for export.
  void End() {
    if (data_) EndImpl();
  }

  const std::shared_ptr<SpanData>& data() const { return data_; }

 private:
  void EndImpl();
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

class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(std::string name) : name_(std::move(name)) {}

  // Starts a span as a child of the context's span (or of a remote parent
  // carried by the context) and returns the context carrying the new span.
  // The provider installed at the time of the call decides; with none (or a
  // shut-down one) the context comes back unchanged with an inert span.
  std::pair<Context, SpanGuard> Start(const Context& ctx, std::string_view span_name,
                                      SpanKind kind = SpanKind::kInternal) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A tracer of the process-wide provider (inert until tracing is enabled).
// The tracer is resolved at each Start, so tracers taken before the provider
// was installed report through it too.
Tracer GetTracer(std::string_view name);

// The span carried by the context (inert when none).
Span SpanFromContext(const Context& ctx);
// A child context carrying `span` as the current span.
Context ContextWithSpan(const Context& ctx, Span span);
// A child context whose current span is the non-recording remote parent `sc`
// (what the propagator's Extract produces).
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

// Where the tracing library reports failures that have no caller to return
// to (export failures, dropped spans, a malformed OTEL_RESOURCE_ATTRIBUTES).
// The default handler writes them at error level to the process-wide logger.
// Safe to call from any thread.
void SetErrorHandler(std::function<void(const Error&)> handler);
void HandleError(const Error& error);

}  // namespace pkg::tracing
