// A gMock double of domain::DownloadStuff (the image pipeline and recording
// registration), for tests of the routes that call it.
#pragma once

#include <gmock/gmock.h>

#include "internal/api/domain/download_stuff.h"

namespace domain::testing {

// Tests set expectations on these methods and hand the double over as a DownloadStuff. Each
// signature repeats the interface's, and override makes the build fail when the two drift apart. A
// call with no action set returns a default-constructed value if the return type has one, and
// otherwise fails at run time.
class MockDownloadStuff : public DownloadStuff {
 public:
  MOCK_METHOD(pkg::Result<pkg::Uuid>, AddRecordFile,
              (const pkg::Context& ctx, std::string_view record_id, std::string_view object_key,
               std::string_view file_name),
              (const, override));
  // The user id is a pkg::Uuid here, while AddRecordFile takes its record id as text, so matchers
  // for the two need different value types.
  MOCK_METHOD(pkg::Result<pkg::Uuid>, CreateRecord,
              (const pkg::Context& ctx, const pkg::Uuid& user_id, std::string_view object_key,
               std::string_view file_name),
              (const, override));
  // The file name and MIME type arrive as views: an action that keeps them past the call must copy
  // the characters, not the view.
  MOCK_METHOD(pkg::Result<CreatedLogo>, CreateLogo,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
               std::string_view file_name, std::string_view mime_type, std::string data),
              (const, override));
  MOCK_METHOD(pkg::Result<CreatedBanner>, CreateBanner,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
               std::string_view file_name, std::string_view mime_type, std::string data),
              (const, override));
  MOCK_METHOD(pkg::Status, DeleteChannelImage,
              (const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
               std::string_view image_type),
              (const, override));
  MOCK_METHOD(pkg::Result<models::Preview>, CreatePreview,
              (const pkg::Context& ctx, const pkg::Uuid& record_id, const pkg::Uuid& user_id,
               std::string_view file_name, std::string_view mime_type, std::string data),
              (const, override));
  MOCK_METHOD(pkg::Result<CreatedPlaylistPreview>, CreatePlaylistPreview,
              (const pkg::Context& ctx, const pkg::Uuid& playlist_id, const pkg::Uuid& user_id,
               std::string_view file_name, std::string_view mime_type, std::string data),
              (const, override));
  // Several neighbouring parameters share a type, so matchers given in the wrong order still
  // compile: object, admin, then user id, and horizontal before vertical.
  MOCK_METHOD(pkg::Result<models::AdBanner>, CreateAdBanner,
              (const pkg::Context& ctx, std::string_view object_type, const pkg::Uuid& object_id,
               const pkg::Uuid& admin_user_id, const pkg::Uuid& user_id,
               models::UploadFileData horizontal, models::UploadFileData vertical),
              (const, override));
};

}  // namespace domain::testing
