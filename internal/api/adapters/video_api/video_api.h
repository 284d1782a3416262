// The video catalogue client: ApiDownload over gRPC (api_video.Api).
#pragma once

#include <memory>
#include <string>

#include "internal/api/adapters/api_download.h"
#include "pkg/config/common.h"
#include "pkg/logger/logger.h"

namespace adapters::video_api {

// Builds the catalogue client from its client entry ("api_video_service").
// `s3_id` (application.records_s3_id) names this service's store in every
// registration. Failed calls are logged at error level on `logger` (except
// CreateLogo and CreateBanner) and returned unchanged. Errors: those of the
// connection factory.
//
// The entry's requestTimeOut, when positive, bounds the token check
// (GetUserIDByToken); every other call (reads, registrations, image records,
// deletions) is bounded only by its context and by the connection's call
// timeout (callTimeOut, or 30 s), so a short limit chosen for token checks
// never cuts a write half way.
//
// With a positive entry.TokenCacheTTL, a token that GetUserIDByToken resolved
// is answered from memory for up to that long without a call (a bounded,
// least-recently-used cache of user IDs); refusals and failures are never
// kept. A token revoked meanwhile is therefore accepted until its entry ends.
pkg::Result<std::shared_ptr<ApiDownload>> NewClient(const pkg::config::GRPCClient& entry,
                                                    std::string s3_id, pkg::logger::Logger logger);

}  // namespace adapters::video_api
