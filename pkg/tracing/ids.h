// Trace and span IDs from a per-thread generator seeded by the kernel's
// random source: no lock on the request path, and uniformly distributed bits
// (the ratio sampler decides on them).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/tracing/tracing.h"

namespace pkg::tracing {

// A new random, valid (not all-zero) trace ID.
TraceID NewTraceID();
// A new random, valid span ID.
SpanID NewSpanID();

// Decodes exactly 2 * out.size() lower-case hex digits into `out`; false for
// anything else (upper case included, as the W3C format requires).
bool ParseHexID(std::string_view hex, std::span<uint8_t> out);

}  // namespace pkg::tracing
