/*
 * Implements span handles, their creation from a context, and the library's error reporting.
 * Tracer::Start looks up the current provider, takes the parent from the context, asks the sampler
 * and returns a new context together with a guard for the span. Handles share one SpanData;
 * changes to it are made under its mutex and refused once ended is set. The first End freezes the
 * data and passes a sampled span to the provider's processors. Errors without a caller go to a
 * global handler or, when none is set, to the global logger.
 */
#include "pkg/tracing/tracing.h"

#include <time.h>

#include <cstring>
#include <mutex>

#include "pkg/logger/logger.h"
#include "pkg/tracing/ids.h"
#include "pkg/tracing/provider.h"
#include "pkg/tracing/span_data.h"

namespace pkg::tracing {
namespace {

const ContextKey<Span> kSpanKey;

constexpr char kHexDigits[] = "0123456789abcdef";

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& bytes) {
  // Sized up front and filled by position: if bytes[1] is 0x3c, out[2] becomes '3' and out[3]
  // becomes 'c'.
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  // The loop reads eight bytes at a time, so any other length would read past the end of the
  // array. Byte order does not matter, because the result is only compared with zero.
  static_assert(N % 8 == 0);
  uint64_t acc = 0;
  for (size_t i = 0; i < N; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    acc |= w;
  }
  return acc != 0;
}

// Sets `key` to the value `T(value)`, replacing an earlier value of the key;
// built in place, since this runs for every attribute on the request path.
template <class T, class V>
void SetAttr(SpanData& d, std::string_view key, V value) {
  std::lock_guard lock(d.mu);
  // Checked under the lock that EndImpl holds when it sets ended, so no attribute can be written
  // after the span is frozen.
  if (d.ended) return;
  for (auto& a : d.attributes) {
    if (a.key == key) {
      a.value.emplace<T>(value);
      return;
    }
  }
  // Comes after the search, so a full span still takes new values for keys it already has; only
  // new keys are dropped and counted.
  if (d.attributes.size() >= kMaxAttributesPerSpan) {
    ++d.dropped_attributes;
    return;
  }
  Attribute& a = d.attributes.emplace_back();
  a.key.assign(key);
  a.value.emplace<T>(value);
}

void SetStatus(SpanData& d, StatusCode code, std::string_view description) {
  std::lock_guard lock(d.mu);
  // Error followed by Ok passes this check and clears the text, while Ok followed by Error stops
  // here. Of two errors, the later description stays.
  if (d.ended || d.status == StatusCode::kOk) return;
  d.status = code;
  if (code == StatusCode::kError) {
    d.status_message.assign(description);
  } else {
    d.status_message.clear();
  }
}

std::mutex g_handler_mu;
std::function<void(const Error&)>& Handler() {
  // Allocated once and never destroyed, so an error reported during static destruction at process
  // exit still finds a valid object.
  static auto& h = *new std::function<void(const Error&)>();
  return h;
}

}  // namespace

uint64_t NowUnixNano() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Widened to 64 bits before multiplying, so the product does not overflow a narrower time type;
  // 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

bool TraceID::IsValid() const { return AnyNonZero(bytes); }
std::string TraceID::Hex() const { return HexOf(bytes); }
bool SpanID::IsValid() const { return AnyNonZero(bytes); }
std::string SpanID::Hex() const { return HexOf(bytes); }

// Read without the lock, because Start sets the flag before any handle to the data exists.
bool Span::IsRecording() const { return data_ && data_->recording; }

SpanContext Span::GetSpanContext() const { return data_ ? data_->context : SpanContext(); }

void Span::SetAttribute(std::string_view key, std::string_view value) {
  if (IsRecording()) SetAttr<std::string>(*data_, key, value);
}
void Span::SetAttribute(std::string_view key, int64_t value) {
  if (IsRecording()) SetAttr<int64_t>(*data_, key, value);
}
void Span::SetAttribute(std::string_view key, bool value) {
  if (IsRecording()) SetAttr<bool>(*data_, key, value);
}
void Span::SetAttribute(std::string_view key, double value) {
  if (IsRecording()) SetAttr<double>(*data_, key, value);
}

void Span::AddEvent(std::string_view name,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  if (!IsRecording()) return;
  // Built before the lock is taken, so copying the texts does not hold up other threads. If the
  // span has ended or is full, the event is discarded.
  Event e{std::string(name), NowUnixNano(), {}};
  e.attributes.reserve(attrs.size());
  for (const auto& [k, v] : attrs)
    e.attributes.push_back(Attribute{std::string(k), std::string(v)});
  SpanData& d = *data_;
  std::lock_guard lock(d.mu);
  if (d.ended) return;
  if (d.events.size() >= kMaxEventsPerSpan) {
    ++d.dropped_events;
    return;
  }
  d.events.push_back(std::move(e));
}

void Span::RecordError(const Error& error) {
  if (!IsRecording()) return;
  AddEvent("exception", {{"exception.type", "pkg::Error"}, {"exception.message", error.Text()}});
  // On a span already marked Ok this changes nothing, although the event above is still added.
  SetStatus(*data_, StatusCode::kError, error.Text());
}

void Span::SetStatusError(std::string_view description) {
  if (IsRecording()) SetStatus(*data_, StatusCode::kError, description);
}

void Span::SetStatusOk() {
  if (IsRecording()) SetStatus(*data_, StatusCode::kOk, {});
}

void Span::EndImpl() {
  SpanData& d = *data_;
  if (!d.recording) return;  // remote parents and dropped spans have nothing to report
  uint64_t now = NowUnixNano();
  {
    std::lock_guard lock(d.mu);
    // When several threads end the span at once, the first sets the flag and the others return
    // here, so the processors receive it once.
    if (d.ended) return;
    d.ended = true;
    d.end_unix_nano = now;
  }
  // Spans that are recorded but not sampled stop here, as do spans that end after the provider was
  // shut down.
  if (!d.context.IsSampled() || !d.provider ||
      d.provider->shut_down.load(std::memory_order_relaxed)) {
    return;
  }
  // Runs after the lock is released: the mutex is not recursive, so a processor that locks the
  // span would otherwise deadlock.
  for (const auto& p : d.provider->processors) p->OnEnd(data_);
}

std::pair<Context, SpanGuard> Tracer::Start(const Context& ctx, std::string_view span_name,
                                            SpanKind kind) const {
  const ProviderCore* core = internal::CurrentCore();
  if (core == nullptr || core->shut_down.load(std::memory_order_relaxed)) {
    return {ctx, SpanGuard()};
  }

  static const SpanContext kNoParent;
  const Span* parent_span = ctx.Value(kSpanKey);
  const SpanData* parent = parent_span ? parent_span->data().get() : nullptr;
  // A parent whose trace or span ID is all zeros counts as no parent, and the new span then
  // becomes a root with a fresh trace ID.
  const SpanContext& parent_sc = parent && parent->context.IsValid() ? parent->context : kNoParent;

  auto d = std::make_shared<SpanData>();
  d->context.trace_id = parent_sc.IsValid() ? parent_sc.trace_id : NewTraceID();
  d->context.span_id = NewSpanID();
  d->context.trace_state = parent_sc.trace_state;
  SamplingDecision decision = core->sampler->ShouldSample(
      SamplingParameters{parent_sc, d->context.trace_id, span_name, kind});
  if (decision == SamplingDecision::kRecordAndSample) d->context.flags = kFlagSampled;
  // A dropped span keeps the IDs and trace state set above and still goes into the context, so its
  // descendants stay in the same trace.
  if (decision != SamplingDecision::kDrop) {
    d->recording = true;
    d->kind = kind;
    d->name.assign(span_name);
    d->scope = name_;
    // For a root this copies the all-zero ID of kNoParent, which IsValid reports as no parent.
    d->parent_span_id = parent_sc.span_id;
    d->parent_remote = parent_sc.remote;
    d->provider = core;
    d->start_unix_nano = NowUnixNano();
  }
  Span span(std::move(d));
  // The context gets a copy before the handle is moved into the guard; both share the data, so a
  // span ended by the guard is also ended for readers of the context.
  Context child = ctx.WithValue(kSpanKey, span);
  return {std::move(child), SpanGuard(std::move(span))};
}

Tracer GetTracer(std::string_view name) { return Tracer(std::string(name)); }

Span SpanFromContext(const Context& ctx) {
  const Span* s = ctx.Value(kSpanKey);
  return s ? *s : Span();
}

Context ContextWithSpan(const Context& ctx, Span span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  auto d = std::make_shared<SpanData>();
  // Set here whatever the caller passed; Start copies it into parent_remote of spans begun under
  // this context.
  sc.remote = true;
  d->context = std::move(sc);
  return ctx.WithValue(kSpanKey, Span(std::move(d)));
}

void SetErrorHandler(std::function<void(const Error&)> handler) {
  std::lock_guard lock(g_handler_mu);
  Handler() = std::move(handler);
}

void HandleError(const Error& error) {
  std::function<void(const Error&)> h;
  {
    std::lock_guard lock(g_handler_mu);
    // Copied so that it can be called without the lock. A handler may then itself call HandleError
    // or SetErrorHandler without deadlock, and one that has just been replaced may still finish a
    // call.
    h = Handler();
  }
  if (h) {
    h(error);
  } else {
    logger::Global().Errorf("%s", error);
  }
}

}  // namespace pkg::tracing
