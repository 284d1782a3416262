// The OTLP/gRPC trace exporter: sends batches of spans to a collector's
// opentelemetry.proto.collector.trace.v1.TraceService/Export.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/tracing/config.h"
#include "pkg/tracing/span_data.h"

namespace pkg::tracing {

// A client channel to the collector at `address` ("host:port"), plaintext
// when `tls` is null. It does not connect until the first export. Fails for
// an address gRPC could never dial (blanks, control characters, a slash, an
// IPv6 literal without brackets).
Result<std::shared_ptr<grpc::Channel>> NewCollectorChannel(std::string_view address,
                                                           const TLSConfig* tls);

// An exporter over `channel`. Failures come back as "traces export: <cause>",
// with gRPC failures as "rpc error: code = <Code> desc = <message>"; a partial
// success is reported to the error handler and counts as success.
Result<std::unique_ptr<SpanExporter>> NewOtlpExporter(std::shared_ptr<grpc::Channel> channel);

// The canonical name of a gRPC status code ("OK", "NotFound", "Unavailable", ...).
std::string_view GrpcCodeName(int code);

}  // namespace pkg::tracing
