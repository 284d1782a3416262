// Request-scoped values that cross layers through the Context.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/core/context.h"

namespace pkg {

// Call metadata (key, value) pairs; keys in lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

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
