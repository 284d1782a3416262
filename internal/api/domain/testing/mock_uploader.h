// A gMock double of domain::Uploader, for tests of the routes that call it.
#pragma once

#include <gmock/gmock.h>

#include "internal/api/domain/uploader.h"

namespace domain::testing {

// Unlike the DownloadStuff double, these methods are not const, as in the interface, so code under
// test needs a non-const Uploader to call them.
class MockUploader : public Uploader {
 public:
  MOCK_METHOD(pkg::Result<PresignedUpload>, GeneratePresignedURL,
              (const pkg::Context& ctx, std::string_view file_name), (override));
  MOCK_METHOD(pkg::Result<std::string>, GenerateNonMultipartPresignedURL,
              (const pkg::Context& ctx, std::string_view file_name, std::string_view content_type),
              (override));
  // The map type stands in parentheses because its comma would otherwise split it into two macro
  // arguments.
  MOCK_METHOD(pkg::Result<MultipartUpload>, CreateMultipartUpload,
              (const pkg::Context& ctx, std::string_view file_name, std::string_view content_type,
               (const std::map<std::string, std::string>&)metadata),
              (override));
  MOCK_METHOD(pkg::Result<std::vector<models::Part>>, GetUploadedParts,
              (const pkg::Context& ctx, std::string_view key, std::string_view upload_id),
              (override));
  // Key and upload id are both string views, here and in the other multipart steps; matchers must
  // keep the order key, then upload id, as a swap still compiles.
  MOCK_METHOD(pkg::Result<PresignedPart>, PrepareUploadPart,
              (const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
               int64_t part_number),
              (override));
  MOCK_METHOD(pkg::Result<CompletedUpload>, CompleteMultipartUpload,
              (const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
               const std::vector<models::CompletedPart>& parts),
              (override));
  MOCK_METHOD(pkg::Status, AbortMultipartUpload,
              (const pkg::Context& ctx, std::string_view key, std::string_view upload_id),
              (override));
  MOCK_METHOD(pkg::Status, RemoveFile, (const pkg::Context& ctx, std::string_view key), (override));
};

}  // namespace domain::testing
