// A gMock double of adapters::ApiDownload (the video catalogue), for tests of
// the token middleware and the routes that ask the catalogue themselves.
#pragma once

#include <gmock/gmock.h>

#include "internal/api/adapters/api_download.h"

namespace adapters::testing {

// Each catalogue operation is replaced by a gMock method, so a test scripts the reply with ON_CALL
// or EXPECT_CALL and no connection is needed. The signatures repeat the interface's, and override
// makes the build fail when the two drift apart. An unscripted call gets a default-constructed
// result where the return type has one; otherwise gMock fails it at run time.
class MockApiDownload : public ApiDownload {
 public:
  // The token arrives as a view, so an action that keeps it past the call must copy it into a
  // string.
  MOCK_METHOD(pkg::Result<pkg::Uuid>, GetUserIDByToken,
              (const pkg::Context& ctx, std::string_view token), (const, override));
  MOCK_METHOD(pkg::Result<models::Record>, GetRecordByID,
              (const pkg::Context& ctx, const pkg::Uuid& record_id), (const, override));
  MOCK_METHOD(pkg::Result<models::Channel>, GetChannelByID,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id), (const, override));
  // A refusal is a successful result holding false, distinct from a failed call. Both IDs have the
  // same type, so swapping them in an expectation still compiles.
  MOCK_METHOD(pkg::Result<bool>, CanUserEditChannel,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id),
              (const, override));
  MOCK_METHOD(pkg::Result<models::Playlist>, GetPlaylistByID,
              (const pkg::Context& ctx, const pkg::Uuid& playlist_id), (const, override));
  MOCK_METHOD(pkg::Result<pkg::Uuid>, CreateRecord,
              (const pkg::Context& ctx, const pkg::Uuid& user_id, std::string_view object_key,
               std::string_view file_name),
              (const, override));
  // Here record_id is text, not a Uuid as elsewhere, so malformed IDs can be matched too.
  MOCK_METHOD(pkg::Result<pkg::Uuid>, AddRecordFile,
              (const pkg::Context& ctx, std::string_view record_id, std::string_view object_key,
               std::string_view file_name),
              (const, override));
  MOCK_METHOD(pkg::Status, CreateLogo,
              (const pkg::Context& ctx, const models::ChannelLogo& logo,
               const pkg::Uuid& channel_id),
              (const, override));
  MOCK_METHOD(pkg::Status, CreateBanner,
              (const pkg::Context& ctx, const models::ChannelBanner& banner,
               const pkg::Uuid& channel_id),
              (const, override));
  MOCK_METHOD(pkg::Status, CreatePreview, (const pkg::Context& ctx, const models::Preview& preview),
              (const, override));
  MOCK_METHOD(pkg::Status, CreatePlaylistPreview,
              (const pkg::Context& ctx, const models::PlaylistPreview& preview), (const, override));
  MOCK_METHOD(pkg::Status, DeleteUploadedPreviewsForRecord,
              (const pkg::Context& ctx, const pkg::Uuid& record_id), (const, override));
  // gMock doesn't check order against CreateLogo unless the expectations share a sequence.
  MOCK_METHOD(pkg::Status, DeleteLogoByChannelID,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id), (const, override));
  MOCK_METHOD(pkg::Status, DeleteBannerByChannelID,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id), (const, override));
  MOCK_METHOD(pkg::Status, DeletePreviewsForPlaylist,
              (const pkg::Context& ctx, const pkg::Uuid& playlist_id), (const, override));
  // The argument is not echoed back; the action must supply the returned banner.
  MOCK_METHOD(pkg::Result<models::AdBanner>, CreateAdBanner,
              (const pkg::Context& ctx, const models::AdBanner& banner), (const, override));
};

}  // namespace adapters::testing
