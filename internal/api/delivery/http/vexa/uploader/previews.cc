// Uploaded previews of records and playlists.
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "internal/api/delivery/http/vexa/uploader/image_answers.h"
#include "internal/api/delivery/http/vexa/uploader/image_intake.h"
#include "pkg/core/uuid.h"
#include "tools/audit_payloads.h"

namespace vexa::uploader {

namespace {

// Stores an uploaded image as the preview of a record or a playlist and reports the change to the
// audit. Both handlers take the same path: caller, ID, image from the form, creation through
// downloadStuff, audit message, then 201 with the preview as JSON. The first failing step ends the
// request, so the audit hears only of previews that were made. The 5MB in the text is a literal,
// while the limit itself comes from config.MaxPreviewSize; change them together.
constexpr ImageIntakeTexts kPreviewIntake = {
    {"max file size 5MB", "размер файл не должен превышать 5MB"},
    false,
    {"incorrect file, try another", "некорректный файл, попробуйте другой"},
    {"file bad extention", "неверное расширение файла"},
    {"file bad mime type", "неверный тип файла"}};

}  // namespace

pkg::Status Handler::CreatePreview(httpserver::Request& r) {
  Call c = Begin(r, "CreatePreview");
  const auto [user_text, user_id] = CallerOf(r);

  auto record_id = c.IDParam("recordID");
  // The error from IDParam is returned as it stands, whereas the image error still has to go
  // through Refuse.
  if (!record_id) return record_id.error();
  auto image = readFormImage(r, c.log, user_text, config.MaxPreviewSize, kPreviewIntake);
  if (!image) return c.Refuse(image.error());

  auto preview = downloadStuff->CreatePreview(r.context(), *record_id, user_id, image->file_name,
                                              image->mime_type, std::move(image->data));
  if (!preview) return refuseImageFailure(c, preview.error(), nullptr);

  const tools::AuditBody body{{"image_data", preview->PreviewData}};
  SendAudit(c, "vido_record_edited", tools::RecordPayload(&body, record_id->String()), user_text,
            AuditFailureLog::kDefault);
  return c.Answer(201, models::ToJSON(*preview));
}

pkg::Status Handler::CreatePlaylistPreview(httpserver::Request& r) {
  Call c = Begin(r, "CreatePlaylistPreview");
  const auto [user_text, user_id] = CallerOf(r);

  auto playlist_id = c.IDParam("playlistID");
  if (!playlist_id) return playlist_id.error();
  auto image = readFormImage(r, c.log, user_text, config.MaxPreviewSize, kPreviewIntake);
  if (!image) return c.Refuse(image.error());

  auto made =
      downloadStuff->CreatePlaylistPreview(r.context(), *playlist_id, user_id, image->file_name,
                                           image->mime_type, std::move(image->data));
  if (!made) return refuseImageFailure(c, made.error(), nullptr);

  // The channel ID in the payload comes from the creation result, so the payload can't be built
  // any earlier.
  const tools::AuditBody body{{"image_data", made->Preview.PreviewData}};
  SendAudit(c, "vido_playlist_edited",
            tools::PlaylistPayload(&body, made->ChannelID.String(), playlist_id->String()),
            user_text, AuditFailureLog::kDefault);
  return c.Answer(201, models::ToJSON(made->Preview));
}

}  // namespace vexa::uploader
