// Health endpoints (no token needed).
#pragma once

#include <string>

#include "pkg/api/http/request.h"

namespace vexa {

// GET /ping: 204 when the query parameter "service_node_id" (absent reads as
// empty) equals `instance_id`; otherwise 400 with the JSON string
// "service_node_id is not equal to executed one in this instance".
pkg::api::httpserver::Handler Ping(std::string instance_id);

// GET /healthCheck: 204.
pkg::Status HealthCheck(pkg::api::httpserver::Request& r);

// GET /api/v1/health: 200 with the JSON empty string.
pkg::Status Health(pkg::api::httpserver::Request& r);

}  // namespace vexa
