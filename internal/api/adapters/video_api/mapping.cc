/*
 * Builds the catalogue's request messages from the service's records and turns its replies back
 * into records. The request builders only copy and format, and report no errors. The reply mappers
 * pass identifiers through ReplyID and return at the first that is not a UUID, so a record comes
 * back only when the identifiers checked are all valid. Times go through ToTimestamp and
 * FromTimestamp, which handle instants before the epoch and beyond the clock's range.
 */
#include "internal/api/adapters/video_api/mapping.h"

#include <limits>

#include "pkg/core/format.h"

namespace adapters::video_api {

using Clock = std::chrono::system_clock;

google::protobuf::Timestamp ToTimestamp(Clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so -1.5 s gives -1 s and -500,000,000 ns here; the correction
  // below makes that -2 s and 500,000,000 ns.
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {  // before the epoch: nanos must stay in [0, 1e9)
    --seconds;
    nanos += 1'000'000'000;
  }
  google::protobuf::Timestamp out;
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int32_t>(nanos));
  return out;
}

Clock::time_point FromTimestamp(const google::protobuf::Timestamp& t) {
  // The clock counts nanoseconds in 64 bits (about 292 years around 1970);
  // times beyond that are pinned to its ends rather than wrapped around.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // kLimit is 9,223,372,035: the whole seconds that fit, less one. The second held back leaves
  // room for nanos below 1e9, so the sum further down cannot overflow. The comparison has to come
  // first, as the conversion to nanoseconds is what would overflow.
  if (t.seconds() > kLimit) return Clock::time_point::max();
  if (t.seconds() < -kLimit) return Clock::time_point::min();
  // Undoes ToTimestamp: -2 s and 500,000,000 ns add up to -1.5 s.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

pkg::Result<pkg::Uuid> ReplyID(std::string_view method, std::string_view field,
                               const std::string& text) {
  // `method` and `field` only word the error. The parser's own error is dropped in favour of the
  // quoted text, which makes an empty field visible as "".
  auto id = pkg::Uuid::Parse(text);
  if (!id) return pkg::Fail(pkg::Sprintf("%s reply: %s is not a UUID: %q", method, field, text));
  return *id;
}

api_video::CreateRecordsRequest RecordRequest(const pkg::Uuid& user_id, std::string_view object_key,
                                              std::string_view file_name, std::string_view s3_id,
                                              Clock::time_point now) {
  api_video::CreateRecordsRequest req;
  auto* r = req.mutable_record();
  // Converted once and used for all three times, so a new recording starts and ends at the same
  // instant.
  const auto stamp = ToTimestamp(now);
  r->set_user_id(user_id.String());
  *r->mutable_record_start_at() = stamp;
  *r->mutable_record_end_at() = stamp;
  *r->mutable_source_created_at() = stamp;
  r->set_s3_source_path(std::string(object_key));
  r->set_name(std::string(file_name));
  r->set_source("upload");
  r->set_s3_id(std::string(s3_id));
  return req;
}

// The record ID is already text here and goes out as it came, where the other builders format a
// Uuid.
api_video::AddRecordFileRequest RecordFileRequest(std::string_view record_id,
                                                  std::string_view object_key,
                                                  std::string_view file_name,
                                                  std::string_view s3_id) {
  api_video::AddRecordFileRequest req;
  req.set_record_id(std::string(record_id));
  req.set_s3_path(std::string(object_key));
  req.set_s3_id(std::string(s3_id));
  req.set_name(std::string(file_name));
  return req;
}

// The channel comes from the caller, not from the logo record; BannerRequest does the same.
api_video::CreateLogoRequest LogoRequest(const models::ChannelLogo& logo,
                                         const pkg::Uuid& channel_id) {
  api_video::CreateLogoRequest req;
  req.set_id(logo.ID.String());
  req.set_channel_id(channel_id.String());
  req.set_logo_data(logo.LogoData);
  return req;
}

api_video::CreateBannerRequest BannerRequest(const models::ChannelBanner& banner,
                                             const pkg::Uuid& channel_id) {
  api_video::CreateBannerRequest req;
  req.set_id(banner.ID.String());
  req.set_channel_id(channel_id.String());
  req.set_banner_data(banner.BannerData);
  return req;
}

api_video::CreatePreviewRequest PreviewRequest(const models::Preview& preview) {
  api_video::CreatePreviewRequest req;
  auto* p = req.mutable_preview();
  p->set_preview_id(preview.ID.String());
  p->set_record_id(preview.RecordID.String());
  p->set_source(preview.Source);
  p->set_preview_data(preview.PreviewData);
  return req;
}

api_video::CreatePlaylistPreviewRequest PlaylistPreviewRequest(
    const models::PlaylistPreview& preview) {
  api_video::CreatePlaylistPreviewRequest req;
  auto* p = req.mutable_playlist_preview();
  p->set_preview_id(preview.ID.String());
  p->set_playlist_id(preview.PlaylistID.String());
  p->set_source(preview.Source);
  p->set_preview_data(preview.PreviewData);
  return req;
}

api_video::CreateAdBannerRequest AdBannerRequest(const models::AdBanner& banner) {
  api_video::CreateAdBannerRequest req;
  req.set_id(banner.ID.String());
  req.set_banner_data(banner.BannerData);
  req.set_user_id(banner.UserID.String());
  req.set_admin_user_id(banner.AdminUserID.String());
  req.set_object_type(banner.ObjectType);
  req.set_object_id(banner.ObjectID.String());
  return req;
}

pkg::Result<models::Record> RecordFromReply(const pkg::Uuid& record_id,
                                            const api_video::GetRecordResponse& reply) {
  // The owner is the one field that can fail the mapping; the moderators are copied without a UUID
  // check.
  auto user = ReplyID("GetRecord", "user_id", reply.user_id());
  if (!user) return pkg::Fail(user.error());
  models::Record r;
  r.ID = record_id;  // the requested ID, whatever the reply says
  r.S3DirPath = reply.s3_dir_path();
  r.UserID = *user;
  r.Moderators.assign(reply.moderators().begin(), reply.moderators().end());
  return r;
}

// A reply with several bad identifiers is reported by the first in the order checked, channel
// before user.
pkg::Result<models::Channel> ChannelFromReply(const api_video::GetChannelResponse& reply) {
  auto id = ReplyID("GetChannel", "channel_id", reply.channel_id());
  if (!id) return pkg::Fail(id.error());
  auto user = ReplyID("GetChannel", "user_id", reply.user_id());
  if (!user) return pkg::Fail(user.error());
  models::Channel c;
  c.ID = *id;
  c.UserID = *user;
  return c;
}

pkg::Result<models::Playlist> PlaylistFromReply(const api_video::GetPlaylistByIDResponse& reply) {
  auto id = ReplyID("GetPlaylistByID", "playlist_id", reply.playlist_id());
  if (!id) return pkg::Fail(id.error());
  auto user = ReplyID("GetPlaylistByID", "user_id", reply.user_id());
  if (!user) return pkg::Fail(user.error());
  // An empty channel_id fails the whole reply, like any other text that is not a UUID.
  auto channel = ReplyID("GetPlaylistByID", "channel_id", reply.channel_id());
  if (!channel) return pkg::Fail(channel.error());
  models::Playlist p;
  p.ID = *id;
  p.UserID = *user;
  p.ChannelID = *channel;
  p.CreatedAt = FromTimestamp(reply.created_at());
  p.Name = reply.name();
  p.RecordsCounter = reply.records_counter();
  return p;
}

pkg::Result<models::AdBanner> AdBannerFromReply(const api_video::CreateAdBannerResponse& reply) {
  const auto& b = reply.add_banner();
  models::AdBanner out;
  // Pairs each identifier's text with its place in `out`. The rows hold references into the reply
  // and pointers into `out`, so they must not outlive either; the row order decides which bad
  // identifier is reported.
  const struct {
    const char* field;
    const std::string& text;
    pkg::Uuid* target;
  } ids[] = {{"add_banner.id", b.id(), &out.ID},
             {"add_banner.user_id", b.user_id(), &out.UserID},
             {"add_banner.admin_user_id", b.admin_user_id(), &out.AdminUserID},
             {"add_banner.object_id", b.object_id(), &out.ObjectID}};
  // A failure part way leaves `out` partly filled, but then only the error is returned.
  for (const auto& f : ids) {
    auto id = ReplyID("CreateAdBanner", f.field, f.text);
    if (!id) return pkg::Fail(id.error());
    *f.target = *id;
  }
  out.ObjectType = b.object_type();
  out.BannerData = b.banner_data();
  return out;
}

}  // namespace adapters::video_api
