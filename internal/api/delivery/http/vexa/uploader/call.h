// One call of a route method: the request, the method's logger and the
// answer language, with the refusals and answers that every route writes.
// Handler::Begin makes one per call (handler.h).
//
// Refuse* answer a failure to the client and return the status of writing
// that answer (normally success): the method returns it as it is. The
// optional forms return nothing when there was nothing to refuse.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "pkg/api/http/bind.h"
#include "pkg/api/http/request.h"
#include "pkg/core/uuid.h"
#include "pkg/logger/logger.h"
#include "pkg/tools/errors.h"

namespace vexa::uploader {

namespace httpserver = pkg::api::httpserver;

// An answer text pair.
struct TextPair {
  std::string_view en;
  std::string_view ru;
};

// A refusal: the status and text pair to answer with.
struct Refusal {
  int status = 400;
  TextPair text;
};

struct Call {
  httpserver::Request& r;
  pkg::logger::Logger log;
  bool english;

  // Answers `status` with the method's own text pair.
  pkg::Status Refuse(int status, std::string_view en, std::string_view ru) const;
  pkg::Status Refuse(int status, TextPair text) const { return Refuse(status, text.en, text.ru); }
  // Answers a refusal of an intake step.
  pkg::Status Refuse(const Refusal& refusal) const { return Refuse(refusal.status, refusal.text); }
  // Answers `status` with the generic text of the status.
  pkg::Status Refuse(int status, const pkg::tools::ErrorsService& errors) const;
  // Answers 200 with `json`.
  pkg::Status OK(std::string_view json) const;
  // Answers `status` with `json`.
  pkg::Status Answer(int status, std::string_view json) const;
  // The path parameter `name` as a UUID. When it is empty, logs "empty
  // <name>", when it is not a UUID, "error converting <name>: %v"; both
  // answer 400 "error getting <name>" (error: the answer's status).
  std::expected<pkg::Uuid, pkg::Status> IDParam(std::string_view name) const;
  // Refuses an empty upload ID, then an empty key (each logged).
  std::optional<pkg::Status> RefuseEmptyUploadRef(std::string_view upload_id,
                                                  std::string_view key) const;
  // Reads the JSON body and binds it into `req` (see pkg/api/http/bind.h);
  // when either fails, logs `log_format` with the error and answers 400
  // with the text pair.
  template <class Req>
  std::optional<pkg::Status> RefuseUnboundJSON(Req& req, pkg::logger::Msg log_format,
                                               std::string_view en, std::string_view ru) const {
    auto body = httpserver::ReadJSONObject(r);
    const pkg::Status bound = body ? req.Bind(*body) : pkg::Fail(body.error());
    if (bound) return std::nullopt;
    log.Errorf(log_format, bound.error());
    return Refuse(400, en, ru);
  }
};

}  // namespace vexa::uploader
