// W3C trace-context propagation ("traceparent", "tracestate") over a generic
// carrier, so that HTTP headers and gRPC metadata use the same code.
//
// The process-wide propagator is inert until tracing is enabled: Extract
// returns the context unchanged and Inject writes nothing, so a disabled
// service neither reads nor sends trace context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/request_values.h"
#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

inline constexpr std::string_view kTraceParentHeader = "traceparent";
inline constexpr std::string_view kTraceStateHeader = "tracestate";

// Read and write access to a set of text key/value pairs. Keys are given in
// lower case; carriers over case-insensitive headers match accordingly.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The first value stored under `key`, empty when there is none.
  virtual std::string_view Get(std::string_view key) const = 0;
  // Replaces the values stored under `key` by `value`.
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// A carrier over call metadata (gRPC), keys compared case-insensitively.
class MetadataCarrier final : public TextMapCarrier {
 public:
  explicit MetadataCarrier(Metadata& md) : md_(md) {}
  std::string_view Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;

 private:
  Metadata& md_;
};

// A read-only carrier over any lookup `std::string_view(std::string_view key)`,
// for example a request's case-insensitive header lookup:
//   pkg::tracing::GetterCarrier headers([&](std::string_view k) { return req.Header(k); });
template <class Lookup>
class GetterCarrier final : public TextMapCarrier {
 public:
  explicit GetterCarrier(Lookup get) : get_(std::move(get)) {}
  std::string_view Get(std::string_view key) const override { return get_(key); }
  void Set(std::string_view, std::string_view) override {}

 private:
  Lookup get_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the context's span context into the carrier (nothing when the
  // context carries no valid span context).
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // Returns ctx with the carrier's remote span context as the current span,
  // or ctx unchanged when the carrier holds none or a malformed one.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys this propagator reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// The W3C Trace Context propagator (level 1): "traceparent" with version 00
// (higher versions read by their first four fields), "tracestate" validated
// and dropped alone when malformed.
std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator();

// The process-wide propagator; a no-op until SetTextMapPropagator.
const TextMapPropagator& GetTextMapPropagator();
// Installs `p` process-wide (null restores the no-op). Installed propagators
// are kept alive for the life of the process.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p);

// Parses a "traceparent" value; nullopt when malformed.
std::optional<SpanContext> ParseTraceParent(std::string_view value);
// Validates a "tracestate" value and returns it in its canonical form
// (members joined by "," without blanks); nullopt when malformed.
std::optional<std::string> ParseTraceState(std::string_view value);
// The "traceparent" text of a valid span context.
std::string FormatTraceParent(const SpanContext& sc);

}  // namespace pkg::tracing
