// Token authentication of the "/v1" and "/v2" route groups.
//
// The caller's access token is resolved to a user by the video catalogue; the
// service checks no token itself. On success the user's UUID text is stored
// as the request value UserID (pkg::kUserID); otherwise the request is
// answered 401 with the localised error body and the handler is not called.
// A lookup cut short because the client went away (the request's context was
// cancelled: a hang-up, a half-close or a reset stream) is no refusal: it is
// logged at info level and the request ends with "context canceled" and
// status kClientClosedRequest, without the 401 body.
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

// Status of a request whose client went away before it could be answered, as
// request logs commonly write it ("client closed request").
inline constexpr int kClientClosedRequest = 499;

class Middleware {
 public:
  Middleware(std::shared_ptr<const domain::User> userInteractor,
             pkg::tools::ErrorsService errorsService, pkg::logger::Logger logger,
             std::shared_ptr<const adapters::ApiDownload> api);

  // The middleware operation: wraps `next`; asks the catalogue for every
  // request, even for an empty token (the adapter shares one call between
  // requests that carry the same token at the same time). Safe for
  // concurrent use.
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
