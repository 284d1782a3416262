// Request logging with a request ID.
//
// Before the rest of the chain: the request ID is the request header named
// by the logger's RequestIDFieldName, or, when that is empty, a new random
// UUID that is also set as that request header and as that response header
// (an ID supplied by the client is not echoed). The ID goes into the
// context (pkg::kRequestID) and, under the lower-cased field name, into the
// outgoing call metadata (pkg::kOutgoingMetadata) so that every gRPC call made
// with the request's context carries it. A request logger named after the
// URL path with the ID, "method", "protocol" and "http.service" fields is put
// into the context (logger::LoggerFromContext) and "started call" is logged.
// After the chain: "finished call" with the request's headers and form values
// (none are selected: both "map[]"), client address, user agent, declared
// length, bytes written, target, status and latency. The chain's result is
// passed on unchanged.
//
// The "uri" field is the request target as received except that the value of
// every query parameter whose (decoded) name contains "token" in any letter
// case is replaced by "REDACTED": a token must not reach the logs, also when
// sent under a name the service does not accept.
#pragma once

#include <string>
#include <string_view>

#include "pkg/api/http/request.h"
#include "pkg/logger/logger.h"

namespace pkg::api::httpserver {

// Request ID field name, service name and version come from `service`'s
// settings (logger::Logger::config()).
Middleware RequestLogger(logger::Logger service);

// The client address: the first entry of X-Forwarded-For (blanks and IPv6
// brackets trimmed; the whole value when it holds no "," after its first
// character), else X-Real-Ip without brackets, else the peer's address.
std::string ClientIP(const Request& r);

// `target` with the value of every query parameter whose name holds "token"
// (any letter case) replaced.
std::string RedactTarget(std::string_view target);

}  // namespace pkg::api::httpserver
