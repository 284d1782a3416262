// W3C trace context from a caller: "traceparent" and "tracestate" values
// (fields 1 and 2), parsed alone and through the propagator. Properties: no
// crash; an accepted traceparent formats to a value that parses to the same
// text; an accepted tracestate is already canonical when parsed again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

#include "pkg/tracing/propagation.h"

namespace {

using namespace pkg::tracing;

void CheckTraceParent(std::string_view value) {
  auto sc = ParseTraceParent(value);
  if (!sc) return;
  std::string text = FormatTraceParent(*sc);
  auto again = ParseTraceParent(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(FormatTraceParent(*again) == text);
}

void CheckTraceState(std::string_view value) {
  auto state = ParseTraceState(value);
  if (!state) return;
  auto again = ParseTraceState(*state);
  FUZZ_CHECK(again && *again == *state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 2);
  CheckTraceParent(f[0]);
  CheckTraceState(f[1]);

  static const auto propagator = NewTraceContextPropagator();
  GetterCarrier carrier([&](std::string_view key) -> std::string_view {
    if (key == kTraceParentHeader) return f[0];
    if (key == kTraceStateHeader) return f[1];
    return {};
  });
  pkg::Context ctx = propagator->Extract(pkg::Context::Background(), carrier);
  pkg::Metadata md;
  MetadataCarrier out(md);
  propagator->Inject(ctx, out);
  return 0;
}
