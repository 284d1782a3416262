/*
 * Writes the JSON answers of the route methods and turns failed parameter checks into refusals. A
 * refusal is written at once and still returns Ok, so that status does not tell a caller to stop:
 * the error side of IDParam or a filled optional does, and the caller must then return without
 * answering again.
 */
#include "internal/api/delivery/http/vexa/uploader/call.h"

#include <string>

#include "internal/api/delivery/http/vexa/uploader/image_answers.h"

namespace vexa::uploader {

pkg::Status Call::Refuse(int status, std::string_view en, std::string_view ru) const {
  r.response().JSON(status, pkg::tools::JSONError{status, std::string(english ? en : ru)}.ToJSON());
  return pkg::Ok();
}

pkg::Status Call::Refuse(int status, const pkg::tools::ErrorsService& errors) const {
  r.response().JSON(
      status, errors.NewJSONError(status, english ? pkg::tools::kLanguageEnglish : "").ToJSON());
  return pkg::Ok();
}

pkg::Status Call::OK(std::string_view json) const {
  r.response().JSON(200, json);
  return pkg::Ok();
}

pkg::Status Call::Answer(int status, std::string_view json) const {
  r.response().JSON(status, json);
  return pkg::Ok();
}

std::expected<pkg::Uuid, pkg::Status> Call::IDParam(std::string_view name) const {
  const std::string n(name);
  std::string_view text = r.Param(name);
  if (text.empty()) {
    log.Errorf("empty " + n);
  } else if (auto id = pkg::Uuid::Parse(text)) {
    return *id;
  } else {
    log.Errorf("error converting " + n + ": %v", UuidParseError(text));
  }
  // Both failures end in the same answer, so only the log tells an empty parameter from a
  // malformed one.
  return std::unexpected(Refuse(400, "error getting " + n, "ошибка при получении " + n));
}

std::optional<pkg::Status> Call::RefuseEmptyUploadRef(std::string_view upload_id,
                                                      std::string_view key) const {
  // The order decides the answer: with both empty, the client hears only of uploadID.
  if (upload_id.empty()) {
    log.Errorf("empty uploadID");
    return Refuse(400, "empty uploadID", "пустой uploadID");
  }
  if (key.empty()) {
    log.Errorf("empty key");
    return Refuse(400, "empty key", "пустой key");
  }
  return std::nullopt;
}

}  // namespace vexa::uploader
