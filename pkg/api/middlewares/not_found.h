// The small answer record of the HTTP layer and the bare-path answer.
#pragma once

#include <string>

#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace pkg::api::middlewares {

// {"code":<status>,"message":<text>}: the answer of the bare path "/" and of
// panic recovery. (API handlers answer with tools::JSONError instead.)
struct ErrorMessage {
  int Code = 0;
  std::string Message;

  // Compact JSON, without the line break that Response::JSON adds.
  std::string ToJSON() const;
};

// The answer for the path "/", every method: 404 {"code":404,"message":"Method not found"}.
Status NotFoundRoute(httpserver::Request& r);

}  // namespace pkg::api::middlewares
