// Request and response records of the recording upload routes, with their
// JSON forms (members in the order of the records).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/models/parts.h"
#include "pkg/core/error.h"

namespace vexa::uploader {

// The kinds of object an ad banner may belong to.
using ObjectType = std::string;
bool IsValidType(std::string_view t);

struct GenerateNonMultipartPresignedURLRequest {
  std::string Type;
  std::string Filename;
  pkg::Status Bind(const boost::json::object& obj);
};

struct GeneratePresignedURLResponse {
  std::string PresignedURL;
  std::string ObjectPath;
  std::string ToJSON() const;
};

struct GenerateNonMultipartPresignedURLResponse {
  std::string Url;
  std::string Method;
  std::string ToJSON() const;
};

struct CreateMultipartUploadRequest {
  std::string Type;
  std::string Filename;
  std::map<std::string, std::string> Metadata;
  pkg::Status Bind(const boost::json::object& obj);
};

struct CreateMultipartUploadResponse {
  std::string Key;
  std::string UploadID;
  std::string ToJSON() const;
};

struct PrepareUploadPartResponse {
  std::string Url;
  int64_t Expires = 0;
  std::string ToJSON() const;
};

struct CompleteMultipartUploadRequest {
  std::vector<models::CompletedPart> Parts;
  pkg::Status Bind(const boost::json::object& obj);
};

// The part listing: JSON null when there are no parts, else an array of
// part records with all eight members.
std::string PartsToJSON(const std::vector<models::Part>& parts);

// RFC 3339 UTC date-time with the fraction of a second where non-zero
// (trailing zeros dropped): 2024-01-02T03:04:05.12Z.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace vexa::uploader
