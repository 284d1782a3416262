// The tracing middleware of the chain: one server span per request.
//
// Its place is fixed (after metrics, before the request logger). Requests to
// the routes TracingSkips() names are passed on untouched; for the others this
// is where the server span "<METHOD> <route>" (kind server, child of the trace
// context extracted from the request headers, recording the route and the
// status, carried by the request's context for the layers below) is opened
// with pkg::tracing. With tracing disabled the span is inert and the
// incoming "traceparent" is ignored.
#pragma once

#include <string>
#include <string_view>

#include "pkg/api/http/request.h"

namespace pkg::api::httpserver {

// True for the route patterns that get no span: "/", "/api/v1/health",
// "/metrics" and "/api/v1/ready".
bool TracingSkips(std::string_view route);

// `server_name` names the tracer ("upload-quorvel" in this service).
Middleware Tracing(std::string server_name);

}  // namespace pkg::api::httpserver
