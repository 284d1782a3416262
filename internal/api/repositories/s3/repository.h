// The object storage repository on the two S3 clients.
#pragma once

#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/api/repositories/s3/client.h"
#include "internal/api/repositories/s3_repository.h"
#include "pkg/logger/logger.h"

namespace repositories::s3 {

// Presigned URLs are valid this long.
inline constexpr std::chrono::seconds kPresignExpiry{1800};

// Builds the repository on `bucket_name`: `s3_client` does the object work and
// the plain presigned PUT, `s3_client_v2` the multipart protocol and the
// content-typed presigned PUT. Takes the tracer "newTracer". No I/O; cannot fail.
std::shared_ptr<S3Repository> NewS3Repository(const configs::Config& config,
                                              std::shared_ptr<const Client> s3_client,
                                              std::shared_ptr<const Client> s3_client_v2,
                                              std::string bucket_name, pkg::logger::Logger logger);

}  // namespace repositories::s3
