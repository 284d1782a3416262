// Mapping between the catalogue's wire messages and the service's records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "api_video/api_video.pb.h"

#include "internal/api/models/catalogue.h"
#include "internal/api/models/image_records.h"
#include "pkg/core/error.h"
#include "pkg/core/uuid.h"

namespace adapters::video_api {

google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t);
// An absent timestamp is the Unix epoch.
std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& t);

// The UUID in a reply's identifier field. Errors (empty or malformed text):
// "<method> reply: <field> is not a UUID: <quoted text>".
pkg::Result<pkg::Uuid> ReplyID(std::string_view method, std::string_view field,
                               const std::string& text);

// Requests. `now` is the instant stamped on a new recording.
api_video::CreateRecordsRequest RecordRequest(const pkg::Uuid& user_id, std::string_view object_key,
                                              std::string_view file_name, std::string_view s3_id,
                                              std::chrono::system_clock::time_point now);
api_video::AddRecordFileRequest RecordFileRequest(std::string_view record_id,
                                                  std::string_view object_key,
                                                  std::string_view file_name,
                                                  std::string_view s3_id);
api_video::CreateLogoRequest LogoRequest(const models::ChannelLogo& logo,
                                         const pkg::Uuid& channel_id);
api_video::CreateBannerRequest BannerRequest(const models::ChannelBanner& banner,
                                             const pkg::Uuid& channel_id);
api_video::CreatePreviewRequest PreviewRequest(const models::Preview& preview);
api_video::CreatePlaylistPreviewRequest PlaylistPreviewRequest(
    const models::PlaylistPreview& preview);
api_video::CreateAdBannerRequest AdBannerRequest(const models::AdBanner& banner);

// Replies. Only the fields the service uses are filled; the rest stay zero.
pkg::Result<models::Record> RecordFromReply(const pkg::Uuid& record_id,
                                            const api_video::GetRecordResponse& reply);
pkg::Result<models::Channel> ChannelFromReply(const api_video::GetChannelResponse& reply);
pkg::Result<models::Playlist> PlaylistFromReply(const api_video::GetPlaylistByIDResponse& reply);
pkg::Result<models::AdBanner> AdBannerFromReply(const api_video::CreateAdBannerResponse& reply);

}  // namespace adapters::video_api
