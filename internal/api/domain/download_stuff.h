// The image pipeline and recording registration as the route handlers see it.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/domain/download_stuff/imaging/unusable_image.h"
#include "internal/api/models/image_data.h"
#include "internal/api/models/image_records.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/uuid.h"

namespace domain {

// What an upload of a channel logo or banner yields: the record (its *Data
// holding the response form) and the response form itself.
struct CreatedLogo {
  models::ChannelLogo Logo;
  models::ImageData Image;
};
struct CreatedBanner {
  models::ChannelBanner Banner;
  models::ImageData Image;
};
// A playlist preview and the channel the playlist belongs to.
struct CreatedPlaylistPreview {
  models::PlaylistPreview Preview;
  pkg::Uuid ChannelID;
};
// The error that every failure caused by an unusable uploaded image wraps
// (corrupt, cut, empty, 0 x 0, not a format the library reads, beyond the
// image library's resource limits): status 400. Operations pass such errors
// on unchanged; the route handlers answer them like a failed resize, 400
// "Incorrect file, try another one", and test for it with Is(), not by text.
// The image library's layer makes these errors; this names it for callers.
using imaging::ErrUnusableImage;

// The texts by which the other failures of the image operations are told
// apart (see DownloadStuff): an error whose text contains one is of its kind.
// The user may not change the target.
inline constexpr std::string_view kPermissionDeniedText = "permission denied";
// The catalogue does not know the target (its own texts: "channel not found").
inline constexpr std::string_view kNotFoundText = "not found";
// The file is not a usable image: such a failure's text begins with it.
inline constexpr std::string_view kResizeFailureText = "resize";

// Implementations are safe for concurrent use.
class DownloadStuff {
 public:
  virtual ~DownloadStuff() = default;

  // Adds an assembled object as a further file of recording `record_id` (sent
  // as given); returns the recording's ID or the catalogue's error unchanged.
  virtual pkg::Result<pkg::Uuid> AddRecordFile(const pkg::Context& ctx, std::string_view record_id,
                                               std::string_view object_key,
                                               std::string_view file_name) const = 0;
  // Registers an assembled object as a new recording of `user_id`; returns its
  // ID or the catalogue's error unchanged.
  virtual pkg::Result<pkg::Uuid> CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                              std::string_view object_key,
                                              std::string_view file_name) const = 0;

  // Image operations. Failures are told apart by ErrUnusableImage and by
  // their text: kPermissionDeniedText (the user may not change the target),
  // kNotFoundText (the catalogue does not know the target),
  // kResizeFailureText (the file is not a usable image); anything else is a
  // failure of the catalogue, the bucket or the image library. Work done
  // before a failure is not undone.
  //
  // Replaces the channel's logo (derivatives 32, 64, 128) or banner (148,
  // 296) with the uploaded image. `mime_type` is the type sniffed from `data`.
  virtual pkg::Result<CreatedLogo> CreateLogo(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                              const pkg::Uuid& user_id, std::string_view file_name,
                                              std::string_view mime_type,
                                              std::string data) const = 0;
  virtual pkg::Result<CreatedBanner> CreateBanner(
      const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
      std::string_view file_name, std::string_view mime_type, std::string data) const = 0;
  // Removes the channel's "logo" or "banner" from the catalogue and the bucket;
  // any other image type removes nothing and succeeds.
  virtual pkg::Status DeleteChannelImage(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                         const pkg::Uuid& user_id,
                                         std::string_view image_type) const = 0;
  // Replaces the uploaded preview of a record (derivatives 360, 720, 1080).
  virtual pkg::Result<models::Preview> CreatePreview(
      const pkg::Context& ctx, const pkg::Uuid& record_id, const pkg::Uuid& user_id,
      std::string_view file_name, std::string_view mime_type, std::string data) const = 0;
  // Replaces the preview of a playlist (derivatives 360, 720, 1080).
  virtual pkg::Result<CreatedPlaylistPreview> CreatePlaylistPreview(
      const pkg::Context& ctx, const pkg::Uuid& playlist_id, const pkg::Uuid& user_id,
      std::string_view file_name, std::string_view mime_type, std::string data) const = 0;
  // Stores a new ad banner (a horizontal and a vertical image, derivatives
  // 56, 148, 160, 400, 625 each) for the record or channel `object_id` and
  // records it with the catalogue; returns it with the response forms.
  virtual pkg::Result<models::AdBanner> CreateAdBanner(
      const pkg::Context& ctx, std::string_view object_type, const pkg::Uuid& object_id,
      const pkg::Uuid& admin_user_id, const pkg::Uuid& user_id, models::UploadFileData horizontal,
      models::UploadFileData vertical) const = 0;
};

}  // namespace domain
