/*
 * Answers the health routes without calling any other service; Ping alone looks at the request,
 * comparing its node ID with the one captured when the handler was made.
 */
#include "internal/api/delivery/http/vexa/health.h"

#include "pkg/core/json_writer.h"

namespace vexa {

namespace httpserver = pkg::api::httpserver;

httpserver::Handler Ping(std::string instance_id) {
  return [id = std::move(instance_id)](httpserver::Request& r) -> pkg::Status {
    if (r.QueryValue("service_node_id") == id) {
      r.response().NoContent(204);
      return pkg::Ok();
    }
    std::string body;
    pkg::AppendJsonString(body, "service_node_id is not equal to executed one in this instance");
    r.response().JSON(400, body);
    // The 400 is already a complete answer, so the handler itself reports success.
    return pkg::Ok();
  };
}

pkg::Status HealthCheck(httpserver::Request& r) {
  r.response().NoContent(204);
  return pkg::Ok();
}

pkg::Status Health(httpserver::Request& r) {
  r.response().JSON(200, "\"\"");
  return pkg::Ok();
}

}  // namespace vexa
