// The upload session service: accepted extensions, object keys of uploaded
// recordings, and the multipart steps passed on to the storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/api/domain/uploader.h"
#include "internal/api/repositories/s3_repository.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::uploader {

// The extension of a file name: from the last "." of its last "/"-separated
// element to the end, dot included, lower-cased; empty without a dot.
std::string Extension(std::string_view file_name);
// True for .mp3 .wav .m4a .mp4 .mov .webm .mkv (lower case, with the dot).
bool Accepted(std::string_view extension);

// Hands out the seconds of upload keys "uploaded-<seconds>/video<ext>" so that
// one process never issues the same key twice: when the current second was
// already used for an extension, the next unused second is taken. Safe for
// concurrent use.
class KeySeconds {
 public:
  int64_t Next(std::string_view extension, int64_t now_seconds);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> last_;
};

// How many seconds a new upload may try before it gives up finding a key
// that nothing in the store uses.
inline constexpr int kMaxKeyAttempts = 1000;

class Interactor final : public Uploader {
 public:
  using WallClock = std::function<int64_t()>;  // current Unix time in whole seconds

  Interactor(pkg::logger::Logger logger, std::shared_ptr<repositories::S3Repository> s3_repo,
             WallClock clock);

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
  // The key of a new upload with `extension` (already checked): the next
  // second this process has not handed out whose key nothing in the store
  // uses (no object, no multipart upload in progress).
  pkg::Result<std::string> NewKey(const pkg::Context& ctx, std::string_view extension);
  // Whether the store holds an object or an upload in progress at `key`.
  pkg::Result<bool> KeyInUse(const pkg::Context& ctx, const std::string& key) const;
  pkg::Error LogFailure(std::string_view operation, const pkg::Error& error) const;

  pkg::logger::Logger logger_;
  std::shared_ptr<repositories::S3Repository> s3Repo_;
  pkg::tracing::Tracer tracer_;
  WallClock clock_;
  std::unique_ptr<KeySeconds> seconds_;
};

// Builds the service on the wall clock; takes the tracer "newTracer".
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<repositories::S3Repository> s3_repo);
// The same with another clock (for example a fixed one).
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<repositories::S3Repository> s3_repo,
                                          Interactor::WallClock clock);

}  // namespace domain::uploader
