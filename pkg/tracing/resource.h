// The resource: attributes describing this process, from the standard
// OpenTelemetry environment variables and the service's own tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/tracing/span_data.h"

namespace pkg::tracing {

// The defaults every resource starts from: "service.name" =
// "unknown_service:<program name>" and "telemetry.sdk.language" = "cpp".
Resource DefaultResource();

// The attributes of OTEL_RESOURCE_ATTRIBUTES ("key=value" pairs separated by
// ",", blanks trimmed, values percent-decoded) and OTEL_SERVICE_NAME (which
// sets "service.name" and wins over the same key in the list). Entries
// without "=" or with an empty key are skipped and named in `*error`
// ("partial resource: missing value: [<entries>]"); a value that does not
// percent-decode is kept as written.
Resource ResourceFromEnvironment(std::optional<Error>* error);

// `base` with every attribute of `update` set on it (update wins).
Resource Merge(Resource base, const Resource& update);

// A resource of text attributes; for a key given twice the later value wins.
Resource ResourceFromTags(const std::vector<std::pair<std::string, std::string>>& tags);

}  // namespace pkg::tracing
