// The storage interface: every operation of the service on its one bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/api/models/parts.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace repositories {

// The shared sentinel of a missing object ("not found"); test with Error::Is().
inline const pkg::Error& ErrNotFound() {
  static const pkg::Error kNotFound("not found");
  return kNotFound;
}

// Presigned URL of one part of a multipart upload and how long it is valid.
struct PresignedPart {
  std::string url;
  std::chrono::seconds expiry{0};
};

// Implementations are shared by all requests and safe for concurrent use.
// Store errors are returned unchanged unless an operation says otherwise.
class S3Repository {
 public:
  virtual ~S3Repository() = default;

  // Presigned PUT of `key`, valid 30 minutes; any Content-Type is accepted.
  virtual pkg::Result<boost::urls::url> GeneratePresignedURL(const pkg::Context& ctx,
                                                             std::string_view key) const = 0;
  // Presigned PUT of `key` that must carry exactly `content_type`; 30 minutes.
  virtual pkg::Result<std::string> GenerateNonMultipartPresignedURL(
      const pkg::Context& ctx, std::string_view key, std::string_view content_type) const = 0;
  // Starts a multipart upload; each metadata entry becomes x-amz-meta-<name>.
  // Returns the upload ID.
  virtual pkg::Result<std::string> CreateMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view content_type,
      const std::map<std::string, std::string>& metadata) const = 0;
  // Every stored part of the upload, across all pages of the listing; empty
  // when none is stored.
  virtual pkg::Result<std::vector<models::Part>> GetUploadedParts(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id) const = 0;
  // Presigned upload of one part, valid 30 minutes (expiry 1800 s).
  virtual pkg::Result<PresignedPart> PrepareUploadPart(const pkg::Context& ctx,
                                                       std::string_view key,
                                                       std::string_view upload_id,
                                                       int64_t part_number) const = 0;
  // Completes the upload with the parts exactly as given; returns the
  // location the store reports (empty when it reports none).
  virtual pkg::Result<std::string> CompleteMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
      const std::vector<models::CompletedPart>& parts) const = 0;
  virtual pkg::Status AbortMultipartUpload(const pkg::Context& ctx, std::string_view key,
                                           std::string_view upload_id) const = 0;
  // The IDs of the multipart uploads in progress for exactly `key`, across
  // all pages of the store's listing.
  virtual pkg::Result<std::vector<std::string>> ListMultipartUploads(
      const pkg::Context& ctx, std::string_view key) const = 0;
  // The keys of the objects that begin with `prefix` and sort after
  // `start_after`, across all pages, in key order.
  virtual pkg::Result<std::vector<std::string>> ListObjectKeys(
      const pkg::Context& ctx, std::string_view prefix, std::string_view start_after) const = 0;
  // The keys of the multipart uploads in progress that begin with `prefix`
  // and sort after `key_marker`, across all pages, in key order; a key with
  // several uploads appears once for each. Some stores also leave out the
  // keys that continue the marker with "/" and a text before "~": use a
  // marker that no wanted key begins with.
  virtual pkg::Result<std::vector<std::string>> ListMultipartUploadKeys(
      const pkg::Context& ctx, std::string_view prefix, std::string_view key_marker) const = 0;
  // Whether an object is stored under `key`; a failure other than "not
  // found" is an error.
  virtual pkg::Result<bool> ObjectExists(const pkg::Context& ctx, std::string_view key) const = 0;
  // Streams `size` bytes of `data` to `key` (content type application/octet-stream).
  virtual pkg::Status UploadFile(const pkg::Context& ctx, std::istream& data, std::string_view key,
                                 int64_t size) const = 0;
  virtual pkg::Status RemoveFile(const pkg::Context& ctx, std::string_view key) const = 0;
  // Deletes every object whose key begins with the text `prefix`, in listing
  // order, stopping at the first failed delete.
  virtual pkg::Status RemoveFiles(const pkg::Context& ctx, std::string_view prefix) const = 0;
  // The object's content. A missing or unreadable object gives an error that
  // wraps ErrNotFound() with the text "<cause>: not found".
  virtual pkg::Result<std::unique_ptr<std::istream>> GetObject(const pkg::Context& ctx,
                                                               std::string_view key) const = 0;
  // Sum of the sizes of the objects under `prefix` (keys ending in "/" left
  // out); a failed listing yields the sum of what was listed.
  virtual int64_t GetRecordSize(const pkg::Context& ctx, std::string_view prefix) const = 0;
};

}  // namespace repositories
