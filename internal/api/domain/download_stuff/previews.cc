// Uploaded previews of records and playlists.
#include <algorithm>

#include "internal/api/domain/download_stuff/interactor.h"

namespace domain::download_stuff {

namespace {
constexpr std::string_view kSourceUpload = "UPLOAD";
}  // namespace

// The record is loaded and the user's right checked before any image work, so a refused upload
// changes nothing. The catalogue's part is handed to replaceImage as two callbacks, which decides
// when each one runs.
pkg::Result<models::Preview> Interactor::CreatePreview(
    const pkg::Context& ctx, const pkg::Uuid& record_id, const pkg::Uuid& user_id,
    std::string_view file_name, std::string_view mime_type, std::string data) const {
  const auto log = logger.Named("CreatePreview");
  // Chosen up front because the same id goes into the image target and the catalogue entry.
  const pkg::Uuid preview_id = pkg::Uuid::NewRandom();
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.CreatePreview");

  auto record = apiAdapter->GetRecordByID(sctx, record_id);
  if (!record) {
    log.Errorf("get records ids error %v", record.error());
    return pkg::Fail(record.error());
  }
  // Moderators are listed as text; only the canonical lower-case form matches.
  const std::string user = user_id.String();
  const auto& moderators = record->Moderators;
  // Either right is enough: a listed moderator passes without owning the record, and the owner
  // passes without being listed. Refusal needs both tests to fail.
  if (std::find(moderators.begin(), moderators.end(), user) == moderators.end() &&
      record->UserID != user_id) {
    log.Errorf("permission denied");
    return pkg::Fail(std::string(kPermissionDeniedText));
  }

  models::Preview preview;
  preview.ID = preview_id;
  preview.RecordID = record_id;
  preview.Source = kSourceUpload;
  // The callbacks hold references to this function's locals, so the target must not be used after
  // the call returns. They work with the context they are given, not with the one captured here.
  ReplaceTarget target{
      .folder = models::RecordPreviewFolder(record_id),
      .parent_id = record_id,
      .image_id = preview_id,
      .forget = [&](const pkg::Context& c) -> pkg::Status {
        auto st = apiAdapter->DeleteUploadedPreviewsForRecord(c, record_id);
        if (!st) log.Errorf("delete uploaded previews frmo db with error %v", st.error());
        return st;
      },
      .record = [&](const pkg::Context& c, const std::string& stored) -> pkg::Status {
        // The catalogue call below sends the whole preview, so the stored JSON has to be in place
        // first.
        preview.PreviewData = stored;
        auto st = apiAdapter->CreatePreview(c, preview);
        if (!st) log.Errorf(" CreatePreview CreatePreview with error: %v", st.error());
        return st;
      },
  };
  auto image =
      replaceImage(sctx, log, kRecordPreview, target, file_name, mime_type, std::move(data));
  if (!image) return pkg::Fail(image.error());
  // Replaces the stored form, which the catalogue has by now, with the response form that the
  // caller receives.
  preview.PreviewData = models::ToJSON(*image);
  return preview;
}

// Follows the same course as CreatePreview, but the right to upload comes from the channel, so two
// lookups precede the image work.
pkg::Result<CreatedPlaylistPreview> Interactor::CreatePlaylistPreview(
    const pkg::Context& ctx, const pkg::Uuid& playlist_id, const pkg::Uuid& user_id,
    std::string_view file_name, std::string_view mime_type, std::string data) const {
  const auto log = logger.Named("CreatePlaylistPreview");
  const pkg::Uuid preview_id = pkg::Uuid::NewRandom();
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.CreatePlaylistPreview");

  auto playlist = apiAdapter->GetPlaylistByID(sctx, playlist_id);
  if (!playlist) {
    log.Errorf("GetPlaylistByID with error: %v", playlist.error());
    return pkg::Fail(playlist.error());
  }
  // The playlist's channel decides; the playlist's own creator is not asked.
  models::Channel channel;
  // Besides deciding, the call fills in the channel whose id the result carries. It is given this
  // operation's logger, so a refusal is passed on here without another log line.
  if (auto st = mayEditChannel(sctx, log, playlist->ChannelID, user_id, &channel); !st) {
    return pkg::Fail(st.error());
  }

  CreatedPlaylistPreview out;
  out.ChannelID = channel.ID;
  out.Preview.ID = preview_id;
  out.Preview.PlaylistID = playlist_id;
  out.Preview.Source = kSourceUpload;
  // The record callback writes into the very object that is returned, so id, playlist and source
  // are set once, for the catalogue and the caller alike.
  ReplaceTarget target{
      .folder = models::PlaylistPreviewFolder(playlist_id),
      .parent_id = playlist_id,
      .image_id = preview_id,
      .forget = [&](const pkg::Context& c) -> pkg::Status {
        // The status goes back to replaceImage even after logging, so that the failure can stop
        // the replacement.
        auto st = apiAdapter->DeletePreviewsForPlaylist(c, playlist_id);
        if (!st) log.Errorf("delete previews from db with error %v", st.error());
        return st;
      },
      .record = [&](const pkg::Context& c, const std::string& stored) -> pkg::Status {
        out.Preview.PreviewData = stored;
        auto st = apiAdapter->CreatePlaylistPreview(c, out.Preview);
        if (!st) log.Errorf("CreatePlaylistPreview with error: %v", st.error());
        return st;
      },
  };
  auto image =
      replaceImage(sctx, log, kPlaylistPreview, target, file_name, mime_type, std::move(data));
  // On failure the partly filled result is dropped and only the error leaves.
  if (!image) return pkg::Fail(image.error());
  // As for records, the caller gets the response form, not the JSON that was stored.
  out.Preview.PreviewData = models::ToJSON(*image);
  return out;
}

}  // namespace domain::download_stuff
