/*
 * Finds the access token of a request and resolves it to a user ID before the wrapped handler
 * runs. GetUserIDByToken returns a function that takes the next handler and gives back a checking
 * one. For each request, the result of FindToken goes to the catalogue; on success the ID is put
 * into the request's context and the next handler is called, while a failed lookup ends the
 * request here.
 */
#include "internal/api/delivery/http/middleware/token.h"

#include "pkg/core/request_values.h"
#include "pkg/core/strings.h"

namespace middleware {

namespace httpserver = pkg::api::httpserver;

std::string FindToken(const httpserver::Request& r) {
  std::string_view auth = r.header().Get("Authorization");
  // No blank is needed after the prefix: "Bearerabc" and "Bearer  abc " both give "abc". A lone
  // "Bearer" leaves nothing, so the search goes on, but "bearer abc" stays whole and is taken as
  // the token.
  if (auth.starts_with("Bearer")) auth.remove_prefix(6);
  auth = pkg::TrimSpace(auth);
  if (!auth.empty()) return std::string(auth);
  std::string_view header = r.header().Get("accessToken");
  if (!header.empty()) return std::string(header);
  return std::string(r.QueryValue("accessToken"));
}

Middleware::Middleware(std::shared_ptr<const domain::User> userInteractor_,
                       pkg::tools::ErrorsService errorsService_, pkg::logger::Logger logger_,
                       std::shared_ptr<const adapters::ApiDownload> api_)
    : userInteractor(std::move(userInteractor_)),
      errorsService(errorsService_),
      logger(std::move(logger_)),
      api(std::move(api_)) {}

httpserver::Middleware Middleware::GetUserIDByToken() const {
  // The members are captured by value, so the returned function does not depend on this object
  // staying alive.
  return [errors = errorsService, log = logger, catalogue = api](httpserver::Handler next) {
    return [errors, log, catalogue, next = std::move(next)](httpserver::Request& r) -> pkg::Status {
      const std::string language(r.header().Get("Accept-Language"));
      auto user_id = catalogue->GetUserIDByToken(r.context(), FindToken(r));
      if (!user_id && r.context().Cancelled()) {
        // The lookup was cut short because the client went away: that says
        // nothing about the token, so it is not answered as a refusal.
        log.Infof("Token middleware: the client went away before its token was checked: %s",
                  user_id.error());
        return pkg::Fail(pkg::kContextCanceled, kClientClosedRequest);
      }
      if (!user_id) {
        log.Errorf("Token middleware GetUserIDByToken GetUserIDByToken:%s", user_id.error());
        r.response().JSON(401, errors.NewJSONError(401, language).ToJSON());
        return pkg::Ok();
      }
      r.SetContext(r.context().WithValue(pkg::kUserID, user_id->String()));
      return next(r);
    };
  };
}

}  // namespace middleware
