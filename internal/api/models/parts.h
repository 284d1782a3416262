// The two records of a multipart upload that pass between the upload
// endpoints and the object store unchanged. Every field may be absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace models {

// A part already stored, as the store's part listing reports it.
struct Part {
  std::optional<std::string> ChecksumCRC32;
  std::optional<std::string> ChecksumCRC32C;
  std::optional<std::string> ChecksumSHA1;
  std::optional<std::string> ChecksumSHA256;
  std::optional<std::string> ETag;
  std::optional<std::chrono::system_clock::time_point> LastModified;
  std::optional<int64_t> PartNumber;
  std::optional<int64_t> Size;
};

// One element of the list that completes an upload.
struct CompletedPart {
  std::optional<std::string> ChecksumCRC32;
  std::optional<std::string> ChecksumCRC32C;
  std::optional<std::string> ChecksumSHA1;
  std::optional<std::string> ChecksumSHA256;
  std::optional<std::string> ETag;
  std::optional<int64_t> PartNumber;
};

}  // namespace models
