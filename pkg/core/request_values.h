// Request-scoped values that cross layers through the Context.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"

namespace pkg {

// Call metadata (key, value) pairs; keys in lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Whether `key` can name a call metadata entry: lower-case letters, digits,
// "-", "_" and ".", and not empty.
constexpr bool IsMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether `value` can be a text metadata value: printable ASCII only (a tab,
// a control byte or a non-ASCII byte fails the call).
constexpr bool IsMetadataText(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Metadata that every outgoing gRPC call made with the context carries
// (the request ID, set by the request logger).
inline const ContextKey<Metadata> kOutgoingMetadata;
// Metadata received with an incoming call, when there is one.
inline const ContextKey<Metadata> kIncomingMetadata;
// The request ID of the current request.
inline const ContextKey<std::string> kRequestID;
// The caller's user ID (canonical UUID text), set by the token middleware.
inline const ContextKey<std::string> kUserID;

inline const Metadata& OutgoingMetadata(const Context& ctx) {
  static const Metadata empty;
  const Metadata* md = ctx.Value(kOutgoingMetadata);
  return md ? *md : empty;
}

}  // namespace pkg
