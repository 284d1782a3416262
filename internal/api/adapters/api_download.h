// The video catalogue as the rest of the service sees it.
#pragma once

#include <string_view>

#include "internal/api/models/catalogue.h"
#include "internal/api/models/image_records.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/uuid.h"

namespace adapters {

// Each operation makes exactly one call to the catalogue (GetUserIDByToken
// none when its token cache holds the token), bounded by the deadline and
// cancellation of `ctx` and by the connection's call timeout, and carrying
// its outgoing metadata.
// A failed call returns the gRPC error, whose text is
// "rpc error: code = <CodeName> desc = <message>"; a reply whose identifier
// is not a UUID is an error too. Implementations are safe for concurrent use.
class ApiDownload {
 public:
  virtual ~ApiDownload() = default;

  // The user the bearer token belongs to.
  virtual pkg::Result<pkg::Uuid> GetUserIDByToken(const pkg::Context& ctx,
                                                  std::string_view token) const = 0;
  // The record with ID = `record_id`, S3DirPath, UserID (the owner) and Moderators.
  virtual pkg::Result<models::Record> GetRecordByID(const pkg::Context& ctx,
                                                    const pkg::Uuid& record_id) const = 0;
  // The channel with ID and UserID (the owner).
  virtual pkg::Result<models::Channel> GetChannelByID(const pkg::Context& ctx,
                                                      const pkg::Uuid& channel_id) const = 0;
  // Whether the catalogue lets `user_id` edit the channel.
  virtual pkg::Result<bool> CanUserEditChannel(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                               const pkg::Uuid& user_id) const = 0;
  virtual pkg::Result<models::Playlist> GetPlaylistByID(const pkg::Context& ctx,
                                                        const pkg::Uuid& playlist_id) const = 0;
  // Registers an uploaded recording; returns its new ID.
  virtual pkg::Result<pkg::Uuid> CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                              std::string_view object_key,
                                              std::string_view file_name) const = 0;
  // Adds a file to a recording; `record_id` is sent as given.
  virtual pkg::Result<pkg::Uuid> AddRecordFile(const pkg::Context& ctx, std::string_view record_id,
                                               std::string_view object_key,
                                               std::string_view file_name) const = 0;
  virtual pkg::Status CreateLogo(const pkg::Context& ctx, const models::ChannelLogo& logo,
                                 const pkg::Uuid& channel_id) const = 0;
  virtual pkg::Status CreateBanner(const pkg::Context& ctx, const models::ChannelBanner& banner,
                                   const pkg::Uuid& channel_id) const = 0;
  virtual pkg::Status CreatePreview(const pkg::Context& ctx,
                                    const models::Preview& preview) const = 0;
  virtual pkg::Status CreatePlaylistPreview(const pkg::Context& ctx,
                                            const models::PlaylistPreview& preview) const = 0;
  virtual pkg::Status DeleteUploadedPreviewsForRecord(const pkg::Context& ctx,
                                                      const pkg::Uuid& record_id) const = 0;
  virtual pkg::Status DeleteLogoByChannelID(const pkg::Context& ctx,
                                            const pkg::Uuid& channel_id) const = 0;
  virtual pkg::Status DeleteBannerByChannelID(const pkg::Context& ctx,
                                              const pkg::Uuid& channel_id) const = 0;
  virtual pkg::Status DeletePreviewsForPlaylist(const pkg::Context& ctx,
                                                const pkg::Uuid& playlist_id) const = 0;
  // The ad banner as the catalogue recorded it.
  virtual pkg::Result<models::AdBanner> CreateAdBanner(const pkg::Context& ctx,
                                                       const models::AdBanner& banner) const = 0;
};

}  // namespace adapters
