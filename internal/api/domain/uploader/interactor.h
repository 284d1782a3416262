// The upload session service: accepted extensions, object keys of uploaded
// recordings, and the multipart steps passed on to the storage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/domain/uploader.h"
#include "internal/api/domain/uploader/upload_keys.h"
#include "internal/api/repositories/s3_repository.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::uploader {

// The extension of a file name (pkg::FileExtension), lower-cased.
std::string Extension(std::string_view file_name);
// True for .mp3 .wav .m4a .mp4 .mov .webm .mkv (lower case, with the dot).
bool Accepted(std::string_view extension);

// How many times a new multipart upload may find another upload under its
// key (another process handing out the same keys) before it gives up.
inline constexpr int kMaxKeyAttempts = 16;

class Interactor final : public Uploader {
 public:
  Interactor(pkg::logger::Logger logger, std::shared_ptr<repositories::S3Repository> s3_repo,
             std::shared_ptr<UploadKeys> keys);

  pkg::Result<PresignedUpload> GeneratePresignedURL(const pkg::Context& ctx,
                                                    std::string_view file_name) override;
  pkg::Result<std::string> GenerateNonMultipartPresignedURL(const pkg::Context& ctx,
                                                            std::string_view file_name,
                                                            std::string_view content_type) override;
  pkg::Result<MultipartUpload> CreateMultipartUpload(
      const pkg::Context& ctx, std::string_view file_name, std::string_view content_type,
      const std::map<std::string, std::string>& metadata) override;
  pkg::Result<std::vector<models::Part>> GetUploadedParts(const pkg::Context& ctx,
                                                          std::string_view key,
                                                          std::string_view upload_id) override;
  pkg::Result<PresignedPart> PrepareUploadPart(const pkg::Context& ctx, std::string_view key,
                                               std::string_view upload_id,
                                               int64_t part_number) override;
  pkg::Result<CompletedUpload> CompleteMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
      const std::vector<models::CompletedPart>& parts) override;
  pkg::Status AbortMultipartUpload(const pkg::Context& ctx, std::string_view key,
                                   std::string_view upload_id) override;
  pkg::Status RemoveFile(const pkg::Context& ctx, std::string_view key) override;

 private:
  pkg::Error LogFailure(std::string_view operation, const pkg::Error& error) const;

  pkg::logger::Logger logger_;
  std::shared_ptr<repositories::S3Repository> s3Repo_;
  pkg::tracing::Tracer tracer_;
  std::shared_ptr<UploadKeys> keys_;
};

// Builds the service with keys of `form`; takes the tracer "newTracer". An
// empty clock reads the wall clock (tests pass a fixed one).
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<repositories::S3Repository> s3_repo,
                                          KeyForm form = KeyForm::kSeconds, WallClock clock = {});

}  // namespace domain::uploader
