/*
 * Answers a request with a fixed 404 and a small JSON body, and returns Ok because the 404 is
 * itself the answer.
 */
#include "pkg/api/middlewares/not_found.h"

#include "pkg/core/json_writer.h"

namespace pkg::api::middlewares {

std::string ErrorMessage::ToJSON() const {
  JsonWriter w;
  w.BeginObject().Key("code").Int(Code).Key("message").String(Message).EndObject();
  return w.Take();
}

Status NotFoundRoute(httpserver::Request& r) {
  r.response().JSON(404, ErrorMessage{404, "Method not found"}.ToJSON());
  return Ok();
}

}  // namespace pkg::api::middlewares
