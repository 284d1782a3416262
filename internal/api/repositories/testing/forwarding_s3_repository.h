// A storage repository that passes every call to another one. Tests derive
// from it and override only the operations whose behaviour they change (a
// failing upload, a recorded call), so a new repository operation needs one
// line here and none in each test.
#pragma once

#include <memory>
#include <utility>

#include "internal/api/repositories/s3_repository.h"

namespace repositories::testing {

// Hands each storage operation, arguments unchanged, to the repository in next_ and returns the
// result as it came, errors included. An override in a derived class can do its own work and still
// call the base version to reach the target. Only calls made on the wrapper pass through an
// override: what the target calls on itself stays inside the target. The wrapper adds no locking,
// so an override that keeps state must guard it itself if calls run concurrently.
class ForwardingS3Repository : public S3Repository {
 public:
  // Shares ownership, so the target lives at least as long as the wrapper. `next` must not be
  // null: the methods dereference it without a check.
  explicit ForwardingS3Repository(std::shared_ptr<S3Repository> next) : next_(std::move(next)) {}

  pkg::Result<boost::urls::url> GeneratePresignedURL(const pkg::Context& ctx,
                                                     std::string_view key) const override {
    return next_->GeneratePresignedURL(ctx, key);
  }
  pkg::Result<std::string> GenerateNonMultipartPresignedURL(
      const pkg::Context& ctx, std::string_view key, std::string_view content_type) const override {
    return next_->GenerateNonMultipartPresignedURL(ctx, key, content_type);
  }
  pkg::Result<std::string> CreateMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view content_type,
      const std::map<std::string, std::string>& metadata) const override {
    return next_->CreateMultipartUpload(ctx, key, content_type, metadata);
  }
  pkg::Result<std::vector<models::Part>> GetUploadedParts(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id) const override {
    return next_->GetUploadedParts(ctx, key, upload_id);
  }
  pkg::Result<PresignedPart> PrepareUploadPart(const pkg::Context& ctx, std::string_view key,
                                               std::string_view upload_id,
                                               int64_t part_number) const override {
    return next_->PrepareUploadPart(ctx, key, upload_id, part_number);
  }
  pkg::Result<std::string> CompleteMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
      const std::vector<models::CompletedPart>& parts) const override {
    return next_->CompleteMultipartUpload(ctx, key, upload_id, parts);
  }
  pkg::Status AbortMultipartUpload(const pkg::Context& ctx, std::string_view key,
                                   std::string_view upload_id) const override {
    return next_->AbortMultipartUpload(ctx, key, upload_id);
  }
  pkg::Result<std::vector<std::string>> ListMultipartUploads(const pkg::Context& ctx,
                                                             std::string_view key) const override {
    return next_->ListMultipartUploads(ctx, key);
  }
  pkg::Result<std::vector<std::string>> ListObjectKeys(
      const pkg::Context& ctx, std::string_view prefix,
      std::string_view start_after) const override {
    return next_->ListObjectKeys(ctx, prefix, start_after);
  }
  pkg::Result<std::vector<std::string>> ListMultipartUploadKeys(
      const pkg::Context& ctx, std::string_view prefix,
      std::string_view key_marker) const override {
    return next_->ListMultipartUploadKeys(ctx, prefix, key_marker);
  }
  // An override that plays a failing store has to return an error here; false means that the
  // object is known to be absent.
  pkg::Result<bool> ObjectExists(const pkg::Context& ctx, std::string_view key) const override {
    return next_->ObjectExists(ctx, key);
  }
  // The stream is passed by reference and read by the target. An override that consumes some of
  // `data` first leaves that much less for the forwarded call, while `size` stays the same.
  pkg::Status UploadFile(const pkg::Context& ctx, std::istream& data, std::string_view key,
                         int64_t size) const override {
    return next_->UploadFile(ctx, data, key, size);
  }
  pkg::Status RemoveFile(const pkg::Context& ctx, std::string_view key) const override {
    return next_->RemoveFile(ctx, key);
  }
  // Goes to the target as one call, so an override of RemoveFile does not see the single deletes
  // behind it.
  pkg::Status RemoveFiles(const pkg::Context& ctx, std::string_view prefix) const override {
    return next_->RemoveFiles(ctx, prefix);
  }
  pkg::Result<std::unique_ptr<std::istream>> GetObject(const pkg::Context& ctx,
                                                       std::string_view key) const override {
    return next_->GetObject(ctx, key);
  }
  // The result has no room for an error, so an override can show a failed listing only through the
  // number it returns.
  int64_t GetRecordSize(const pkg::Context& ctx, std::string_view prefix) const override {
    return next_->GetRecordSize(ctx, prefix);
  }

 private:
  // A test may keep its own pointer to the same target and inspect it after calls through the
  // wrapper.
  std::shared_ptr<S3Repository> next_;
};

}  // namespace repositories::testing
