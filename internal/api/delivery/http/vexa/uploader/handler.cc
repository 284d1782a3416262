/*
 * Builds the upload handler and holds the steps its route methods share. When routes are set up,
 * Resolve turns a method name into a callable, and BodyLimitOf turns a body kind into a limiter
 * computed from the sizes that NewHandler stored. While a request is served, Begin supplies the
 * logger and answer language, refuseImageFailure answers a failed image operation, and SendAudit
 * reports a change that succeeded. Callables from Resolve point back to the handler, so it must
 * outlive them; limiters carry copies of their limits and do not depend on it.
 */
#include "internal/api/delivery/http/vexa/uploader/handler.h"

#include <algorithm>
#include <stdexcept>

#include "internal/api/delivery/http/vexa/uploader/image_answers.h"
#include "pkg/core/request_values.h"
#include "pkg/tools/errors.h"
#include "tools/audit_payloads.h"
#include "tools/image_sets.h"

namespace vexa::uploader {

// Nothing is copied: the reference names the string held by the request context, so it must not be
// kept beyond the request.
const std::string& UserIDText(const httpserver::Request& r) {
  const std::string* id = r.context().Value(pkg::kUserID);
  if (id == nullptr) throw std::logic_error("UserID missing from the request context");
  return *id;
}

// Stored text that does not parse is not refused here. The ID becomes nil while the text stays as
// stored, and the text is borrowed from the request just as in UserIDText.
Caller CallerOf(const httpserver::Request& r) {
  const std::string& text = UserIDText(r);
  return Caller{text, pkg::Uuid::Parse(text).value_or(pkg::Uuid())};
}

Handler::Handler(pkg::logger::Logger logger_, pkg::tools::ErrorsService errorsService_,
                 std::shared_ptr<domain::Uploader> uploaderInteractor_,
                 std::shared_ptr<const domain::User> userInteractor_,
                 std::shared_ptr<const domain::DownloadStuff> downloadStuff_,
                 configs::DownloadStuff config_,
                 std::shared_ptr<const domain::Audit> auditInteractor_,
                 std::shared_ptr<const adapters::ApiDownload> apiAdapter_,
                 httpserver::TrustedProxies trustedProxies_)
    : logger(logger_.Named("record")),
      errorsService(errorsService_),
      uploaderInteractor(std::move(uploaderInteractor_)),
      userInteractor(std::move(userInteractor_)),
      config(config_),
      downloadStuff(std::move(downloadStuff_)),
      auditInteractor(std::move(auditInteractor_)),
      apiAdapter(std::move(apiAdapter_)),
      trustedProxies(std::move(trustedProxies_)) {}

std::shared_ptr<Handler> NewHandler(pkg::logger::Logger logger,
                                    pkg::tools::ErrorsService errorsService,
                                    std::shared_ptr<domain::Uploader> uploaderInteractor,
                                    std::shared_ptr<const domain::User> userInteractor,
                                    std::shared_ptr<const domain::DownloadStuff> downloadStuff,
                                    int64_t maxLogoSize, int64_t maxBannerSize,
                                    int64_t maxPreviewSize,
                                    std::shared_ptr<const domain::Audit> auditInteractor,
                                    std::shared_ptr<const adapters::ApiDownload> apiAdapter,
                                    httpserver::TrustedProxies trustedProxies) {
  // The sizes are taken as given, in the order logo, banner, preview. Zero or a negative size is
  // accepted here and turns into a limit of 0 bytes in BodyLimitOf.
  configs::DownloadStuff config;
  config.MaxLogoSize = maxLogoSize;
  config.MaxBannerSize = maxBannerSize;
  config.MaxPreviewSize = maxPreviewSize;
  return std::make_shared<Handler>(std::move(logger), errorsService, std::move(uploaderInteractor),
                                   std::move(userInteractor), std::move(downloadStuff), config,
                                   std::move(auditInteractor), std::move(apiAdapter),
                                   std::move(trustedProxies));
}

// Looks for an exact, case-sensitive match and returns an empty callable for an unknown name, so
// the caller has to test the result before using it.
httpserver::Handler Handler::Resolve(std::string_view name) {
  using Method = pkg::Status (Handler::*)(httpserver::Request&);
  struct Named {
    std::string_view name;
    Method method;
  };
  // Every route method, once, under its own name.
#define ROUTE_METHOD(m) Named(#m, &Handler::m)
  // The macro makes the text and the pointer from one token, so the two cannot drift apart. A new
  // route method needs an entry here before Resolve can find it.
  static constexpr Named kMethods[] = {
      ROUTE_METHOD(GeneratePresignedURL),  ROUTE_METHOD(GenerateNonMultipartPresignedURL),
      ROUTE_METHOD(CreateMultipartUpload), ROUTE_METHOD(GetUploadedParts),
      ROUTE_METHOD(PrepareUploadPart),     ROUTE_METHOD(CompleteMultipartUpload),
      ROUTE_METHOD(AbortMultipartUpload),  ROUTE_METHOD(CreateLogo),
      ROUTE_METHOD(CreateBanner),          ROUTE_METHOD(UploadChannelImage),
      ROUTE_METHOD(DeleteChannelImage),    ROUTE_METHOD(CreatePreview),
      ROUTE_METHOD(CreatePlaylistPreview), ROUTE_METHOD(UploadBanner),
  };
#undef ROUTE_METHOD
  for (const Named& n : kMethods) {
    if (n.name == name) {
      // Captures the bare handler pointer, which does not keep the handler alive.
      return [this, m = n.method](httpserver::Request& r) { return (this->*m)(r); };
    }
  }
  return nullptr;
}

httpserver::BodyLimiter Handler::BodyLimitOf(RouteBody body) {
  using httpserver::BodyLimit;
  using Params = std::vector<httpserver::Param>;
  // readFormImage refuses a body whose declared length is absent or over the
  // limit before reading any of it.
  const auto image_form = [](int64_t limit) {
    // Clamps before the cast because a negative size would wrap to a huge unsigned limit: -1
    // becomes 0 here, not 18446744073709551615. The flag demands a declared length.
    return BodyLimit{static_cast<uint64_t>(std::max<int64_t>(limit, 0)), true};
  };
  // Wraps a limit that does not depend on the path, so that it has the same callable form as the
  // channel image case.
  const auto fixed = [](BodyLimit limit) -> httpserver::BodyLimiter {
    return [limit](const Params&) { return limit; };
  };
  switch (body) {
    // A null limiter, as opposed to a limit of 0, marks a route that reads no body.
    case RouteBody::kNone: return nullptr;
    case RouteBody::kJSON: return fixed(BodyLimit{httpserver::kMaxJSONBodyBytes, false});
    case RouteBody::kLogo: return fixed(image_form(config.MaxLogoSize));
    case RouteBody::kBanner: return fixed(image_form(config.MaxBannerSize));
    case RouteBody::kPreview: return fixed(image_form(config.MaxPreviewSize));
    case RouteBody::kChannelImage:
      // The limit of the image type in the path; a type that is refused
      // before the body needs none of it.
      return [logo = image_form(config.MaxLogoSize),
              banner = image_form(config.MaxBannerSize)](const Params& params) {
        // The first image_type parameter decides. With a logo size of 100 and a banner size of
        // 200, "logo" gives 100, another member of ChannelImageTypes gives 200, and "avatar" falls
        // through to 0.
        for (const httpserver::Param& p : params) {
          if (p.name != "image_type") continue;
          if (p.value == "logo") return logo;
          if (tools::Contains(tools::ChannelImageTypes, p.value)) return banner;
        }
        return BodyLimit{0, true};
      };
    case RouteBody::kAdBanners:
      // The bound grows with the logo size, not the banner size: a MaxLogoSize of 100 gives 2 *
      // 100 + 65536 = 65736 bytes. No declared length is demanded.
      return fixed(BodyLimit{static_cast<uint64_t>(BannerFormBound(config.MaxLogoSize)), false});
  }
  // Reached only by a value without a case above. Leaving out a default label lets compilers warn
  // when a new RouteBody is not handled.
  return nullptr;
}

// The language header is compared as a whole, so a list of languages is not searched for English.
Call Handler::Begin(httpserver::Request& r, std::string_view method) const {
  return Call{r, logger.Named("http - " + std::string(method)),
              r.header().Get("Accept-Language") == pkg::tools::kLanguageEnglish};
}

// A null text from the classification selects the generic wording for the status. A "not found"
// error with a null not_found, for example, is answered 404 through errorsService.
pkg::Status Handler::refuseImageFailure(const Call& c, const pkg::Error& error,
                                        const TextPair* not_found, bool file_errors) const {
  const FailureAnswer answer = ClassifyImageFailure(error, not_found, file_errors);
  if (answer.text) return c.Refuse(answer.status, *answer.text);
  return c.Refuse(answer.status, errorsService);
}

// Returns nothing on purpose: the change has already happened, so a failed report must not alter
// the route's answer.
void Handler::SendAudit(const Call& c, std::string_view event, const std::string& payload,
                        std::string_view user_id, AuditFailureLog failure_log) const {
  const auto headers = tools::AuditHeader(c.r.header().Get("User-Agent"));
  auto st = auditInteractor->SendAuditMessage(c.r.context(), event, payload, headers, user_id,
                                              httpserver::ClientAddress(c.r, trustedProxies));
  if (st) return;
  if (failure_log == AuditFailureLog::kDefault) {
    pkg::logger::Global().Errorf("SendAuditMessage error: %v ", st.error());
  } else {
    c.log.Errorf("SendAuditMessage error: %v ", st.error());
  }
}

}  // namespace vexa::uploader
