// The upload session service as the upload endpoints see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/api/models/parts.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace domain {

// The text by which a refused extension is told apart: the failures of
// GenerateNonMultipartPresignedURL and CreateMultipartUpload for an extension
// not accepted are "bad extension '<ext>'".
inline constexpr std::string_view kBadExtensionText = "bad extension";

// A presigned single-request upload and the key it writes.
struct PresignedUpload {
  boost::urls::url url;
  std::string key;
};

// A started multipart upload.
struct MultipartUpload {
  std::string upload_id;
  std::string key;
};

// The presigned URL of one part of a multipart upload and how long it is valid.
struct PresignedPart {
  std::string url;
  std::chrono::seconds expiry{0};
};

// A completed multipart upload: the key and its last path element.
struct CompletedUpload {
  std::string key;
  std::string file_name;
};

// Checks recording uploads by extension, names their objects, and passes the
// multipart steps on to the storage. Shared by all requests.
class Uploader {
 public:
  virtual ~Uploader() = default;

  // Fails with "bad extention '<ext>'" for an extension not accepted.
  virtual pkg::Result<PresignedUpload> GeneratePresignedURL(const pkg::Context& ctx,
                                                            std::string_view file_name) = 0;
  // Fails with kBadExtensionText ("bad extension '<ext>'") for an extension
  // not accepted.
  virtual pkg::Result<std::string> GenerateNonMultipartPresignedURL(
      const pkg::Context& ctx, std::string_view file_name, std::string_view content_type) = 0;
  // Fails with kBadExtensionText ("bad extension '<ext>'") for an extension
  // not accepted.
  virtual pkg::Result<MultipartUpload> CreateMultipartUpload(
      const pkg::Context& ctx, std::string_view file_name, std::string_view content_type,
      const std::map<std::string, std::string>& metadata) = 0;
  virtual pkg::Result<std::vector<models::Part>> GetUploadedParts(const pkg::Context& ctx,
                                                                  std::string_view key,
                                                                  std::string_view upload_id) = 0;
  virtual pkg::Result<PresignedPart> PrepareUploadPart(const pkg::Context& ctx,
                                                       std::string_view key,
                                                       std::string_view upload_id,
                                                       int64_t part_number) = 0;
  virtual pkg::Result<CompletedUpload> CompleteMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
      const std::vector<models::CompletedPart>& parts) = 0;
  virtual pkg::Status AbortMultipartUpload(const pkg::Context& ctx, std::string_view key,
                                           std::string_view upload_id) = 0;
  virtual pkg::Status RemoveFile(const pkg::Context& ctx, std::string_view key) = 0;
};

}  // namespace domain
