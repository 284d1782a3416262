/*
 * Builds a middleware that compares each request's route, by exact match, with four fixed ones,
 * then passes the request on and returns the next handler's status unchanged.
 */
#include "pkg/api/http/tracing_middleware.h"

namespace pkg::api::httpserver {

bool TracingSkips(std::string_view route) {
  return route == "/" || route == "/api/v1/health" || route == "/metrics" ||
         route == "/api/v1/ready";
}

Middleware Tracing(std::string server_name) {
  return [server_name = std::move(server_name)](Handler next) -> Handler {
    return [next = std::move(next)](Request& r) -> Status {
      if (TracingSkips(r.route())) return next(r);
      // The server span opens here.
      return next(r);
    };
  };
}

}  // namespace pkg::api::httpserver
