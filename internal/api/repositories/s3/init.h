// Start-up of the two storage clients.
#pragma once

#include <memory>

#include "internal/api/repositories/s3/client.h"
#include "pkg/config/common.h"
#include "pkg/core/error.h"

namespace repositories::s3 {

// Region of both clients.
inline constexpr const char* kRegion = "dc1";

struct Clients {
  // Object work, plain presigned PUT and the readiness probe. Addressing:
  // virtual-host style only for the AWS S3 host names, path style otherwise.
  // Retries: the client's default policy (RetryPolicy{}: 2 retries with
  // jittered exponential back-off from 100 ms, at most 2 s).
  std::shared_ptr<Client> s3Client;
  // Multipart protocol and content-typed presigned PUT. Path style when
  // force_path_style, virtual-host style otherwise; at most 3 retries.
  std::shared_ptr<Client> s3ClientV2;
};

// The settings of each client (exposed for the start-up checks and tests).
ClientOptions S3ClientOptions(const pkg::config::S3& s3);
ClientOptions S3ClientV2Options(bool force_path_style, const pkg::config::S3& s3);

// Builds both clients and proves through each that the bucket exists.
// Errors: a construction failure unchanged; a failed existence check through
// the first client unchanged; "bucket <name> does not exists"; and
// "error getting bucket <name>: error: <cause> " for another failure of the
// second client's HEAD request. Each check is bounded by the clients' request
// time limit (30 s).
pkg::Result<Clients> InitS3Client(bool force_path_style, const pkg::config::S3& s3);

}  // namespace repositories::s3
