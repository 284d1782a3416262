// Token authentication of the "/v1" and "/v2" route groups.
//
// The caller's access token is resolved to a user by the video catalogue; the
// service checks no token itself. On success the user's UUID text is stored
// as the request value UserID (pkg::kUserID); otherwise the request is
// answered 401 with the localised error body and the handler is not called.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/api/adapters/api_download.h"
#include "internal/api/domain/user.h"
#include "pkg/api/http/request.h"
#include "pkg/logger/logger.h"
#include "pkg/tools/errors.h"

namespace middleware {

class Middleware {
 public:
  Middleware(std::shared_ptr<const domain::User> userInteractor,
             pkg::tools::ErrorsService errorsService, pkg::logger::Logger logger,
             std::shared_ptr<const adapters::ApiDownload> api);

  // The middleware operation: wraps `next`; makes one catalogue call per
  // request, even for an empty token. Safe for concurrent use.
  pkg::api::httpserver::Middleware GetUserIDByToken() const;

 private:
  std::shared_ptr<const domain::User> userInteractor;  // held, not used by the check
  pkg::tools::ErrorsService errorsService;
  pkg::logger::Logger logger;
  std::shared_ptr<const adapters::ApiDownload> api;
};

// The token of a request, first non-empty of: the Authorization header with a
// leading "Bearer" removed once (exact case) and white space trimmed; the
// "accessToken" header as is; the "accessToken" query parameter as is.
std::string FindToken(const pkg::api::httpserver::Request& r);

}  // namespace middleware
