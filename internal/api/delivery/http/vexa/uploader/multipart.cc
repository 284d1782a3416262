// The server side of the browser's multipart upload plugin: create, list
// parts, sign a part, complete (and register the recording), abort.
#include <optional>
#include <stdexcept>

#include "internal/api/delivery/http/vexa/uploader/dto.h"
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "pkg/api/http/bind.h"
#include "pkg/core/json_writer.h"
#include "pkg/core/request_values.h"
#include "pkg/core/strings.h"
#include "pkg/core/uuid.h"
#include "tools/audit_payloads.h"

namespace vexa::uploader {

namespace {

// Shared by each refusal in CompleteMultipartUpload from the interactor call onward. The client
// sees one text whichever step failed, and only the log and the status code, 500 or 403, tell the
// steps apart.
constexpr TextPair kCompleteFailed = {"error completing multipart upload",
                                      "ошибка при завершении multipart upload"};

}  // namespace

// Starts an upload and hands back its key and upload id. The other handlers keep no state between
// calls, so the client has to send both values again with each later request.
pkg::Status Handler::CreateMultipartUpload(httpserver::Request& r) {
  Call c = Begin(r, "CreateMultipartUpload");
  CreateMultipartUploadRequest req;
  if (auto refused =
          c.RefuseUnboundJSON(req, "error body from request err: %v", "error binding request body",
                              "ошибка при обработке тела запроса")) {
    return *refused;
  }
  auto upload =
      uploaderInteractor->CreateMultipartUpload(r.context(), req.Filename, req.Type, req.Metadata);
  if (!upload) {
    c.log.Errorf("CreateMultipartUpload error: %v", upload.error());
    // The interactor's error is sorted by its text: if it contains the shared domain constant, the
    // client's file name is to blame and the answer is 400. Any other error becomes 500, so an
    // error that loses this text on its way up would change the status.
    if (upload.error().Contains(domain::kBadExtensionText)) {
      return c.Refuse(400, "incorrect file extension", "некорректное расширение файла");
    }
    return c.Refuse(500, "error creating multipart upload", "ошибка при создании multipart upload");
  }
  return c.OK(CreateMultipartUploadResponse{upload->key, upload->upload_id}.ToJSON());
}

pkg::Status Handler::GetUploadedParts(httpserver::Request& r) {
  Call c = Begin(r, "GetUploadedParts");
  std::string_view upload_id = r.Param("uploadId");
  std::string_view key = r.QueryValue("key");
  if (auto refused = c.RefuseEmptyUploadRef(upload_id, key)) return *refused;
  auto parts = uploaderInteractor->GetUploadedParts(r.context(), key, upload_id);
  if (!parts) {
    c.log.Errorf("GetUploadedParts error: %v", parts.error());
    return c.Refuse(500, "error getting uploaded parts", "ошибка при получении uploaded parts");
  }
  return c.OK(PartsToJSON(*parts));
}

// Signs one part per call and returns a URL with its expiry; the part's bytes do not pass through
// this handler.
pkg::Status Handler::PrepareUploadPart(httpserver::Request& r) {
  Call c = Begin(r, "PrepareUploadPart");
  std::string_view upload_id = r.Param("uploadId");
  std::string_view key = r.QueryValue("key");
  if (auto refused = c.RefuseEmptyUploadRef(upload_id, key)) return *refused;
  // A decimal integer: optional sign, digits only, within 64 bits.
  auto number = pkg::ParseInt<int64_t>(r.Param("partNumber"), {.plus_sign = true});
  if (!number) {
    c.log.Errorf("incorrect partNumber");
    return c.Refuse(400, "incorrect partNumber", "некорректный partNumber");
  }
  auto part = uploaderInteractor->PrepareUploadPart(r.context(), key, upload_id, *number);
  if (!part) {
    c.log.Errorf("PrepareUploadPart error: %v", part.error());
    return c.Refuse(500, "error creating presigned url for part",
                    "ошибка при создании presigned url для части");
  }
  // count() drops the unit of the duration, so the number sent depends on the type of expiry: a
  // quarter of an hour is 900 in seconds but 15 in minutes. Changing that type changes what
  // clients receive.
  return c.OK(PrepareUploadPartResponse{part->url, part->expiry.count()}.ToJSON());
}

pkg::Status Handler::CompleteMultipartUpload(httpserver::Request& r) {
  Call c = Begin(r, "CompleteMultipartUpload");
  std::string_view upload_id = r.Param("uploadId");
  std::string_view key = r.QueryValue("key");
  std::string_view record_id = r.QueryValue("record_id");
  const auto [user_id_text, user_id] = CallerOf(r);

  // Doubles as the switch for the registration step below: a value means the file joins an
  // existing record, empty means a new record is created.
  std::optional<pkg::Uuid> record_uuid;
  // A missing record_id is valid, but a malformed one is refused here, before the interactor is
  // called, so it can't be mistaken for a missing one and create a new record.
  if (!record_id.empty()) {
    record_uuid = pkg::Uuid::Parse(record_id);
    if (!record_uuid) {
      c.log.Errorf("wrong  record UUID");
      return c.Refuse(400, "wrong recordID", "неправильный recordID");
    }
  }
  if (auto refused = c.RefuseEmptyUploadRef(upload_id, key)) return *refused;

  CompleteMultipartUploadRequest req;
  if (auto refused = c.RefuseUnboundJSON(req, "incorrect request body error: %v",
                                         "incorrect request body", "некорректное тело запроса")) {
    return *refused;
  }

  auto completed =
      uploaderInteractor->CompleteMultipartUpload(r.context(), key, upload_id, req.Parts);
  if (!completed) {
    c.log.Errorf("CompleteMultipartUpload error: %v", completed.error());
    return c.Refuse(500, kCompleteFailed);
  }

  // Both branches below either assign this or return, so past them it holds the id of the record
  // that received the file.
  pkg::Uuid recording;
  if (record_uuid) {
    auto record = apiAdapter->GetRecordByID(r.context(), *record_uuid);
    if (!record) {
      c.log.Errorf("Error GetRecordByID :%s : %v", completed->key, record.error());
      return c.Refuse(403, kCompleteFailed);
    }
    // Moderators are compared with the caller's id in text form. One match is enough: for the list
    // a, b and caller b the flag goes false, then true. An empty list leaves it false and the
    // request is refused.
    const std::string me = user_id.String();
    bool moderator = false;
    for (const auto& m : record->Moderators) moderator = moderator || m == me;
    if (!moderator) {
      c.log.Errorf("permission denied");
      return c.Refuse(403, kCompleteFailed);
    }
    auto added =
        downloadStuff->AddRecordFile(r.context(), record_id, completed->key, completed->file_name);
    if (!added) {
      c.log.Errorf("Error to create record: %v", added.error());
      return c.Refuse(403, kCompleteFailed);
    }
    recording = *added;
  } else {
    // Without a record_id there is no moderator check, since the new record is created under the
    // caller's own id.
    auto created =
        downloadStuff->CreateRecord(r.context(), user_id, completed->key, completed->file_name);
    if (!created) {
      c.log.Errorf("Error to create record: %s", created.error());
      return c.Refuse(500, kCompleteFailed);
    }
    recording = *created;
  }

  // The audit event and the response share this text, so both name the same record. Refusals
  // return earlier, so the event is sent only once the file has been registered.
  const std::string recording_text = recording.String();
  SendAudit(c, "vido_record_uploaded", tools::RecordPayload(nullptr, recording_text), user_id_text);
  return c.OK(
      pkg::JsonWriter().BeginObject().Key("record_id").String(recording_text).EndObject().Take());
}

pkg::Status Handler::AbortMultipartUpload(httpserver::Request& r) {
  Call c = Begin(r, "AbortMultipartUpload");
  std::string_view upload_id = r.Param("uploadId");
  std::string_view key = r.QueryValue("key");
  if (auto refused = c.RefuseEmptyUploadRef(upload_id, key)) return *refused;
  // A failed abort is only logged; the client gets 200 with an empty body either way.
  if (auto st = uploaderInteractor->AbortMultipartUpload(r.context(), key, upload_id); !st) {
    c.log.Errorf("AbortMultipartUpload error: %v", st.error());
  }
  r.response().Blob(200, "", "");
  return pkg::Ok();
}

}  // namespace vexa::uploader
