// The route handler of the upload API: one method per route. Each method
// parses and checks its request, calls the domain services through their
// interfaces, reports successful changes to the audit trail and answers.
//
// Thread safety: the fields are set once by NewHandler and only read; one
// Handler serves all requests at once.
//
// Where its parts live (all in this folder):
//   handler.cc         construction, Resolve (the route methods by name),
//                      BodyLimitOf, Begin, CallerOf, refuseImageFailure and
//                      SendAudit
//   call.cc            Call: a method's refusals and answers (call.h)
//   presign.cc         GeneratePresignedURL, GenerateNonMultipartPresignedURL
//   multipart.cc       CreateMultipartUpload, GetUploadedParts,
//                      PrepareUploadPart, CompleteMultipartUpload,
//                      AbortMultipartUpload
//   channel_images.cc  CreateLogo, CreateBanner, UploadChannelImage,
//                      DeleteChannelImage, and their shared steps
//                      (createNamedChannelImage, createChannelImage,
//                      channelImageTarget)
//   previews.cc        CreatePreview, CreatePlaylistPreview
//   ad_banners.cc      UploadBanner
// and the steps the routes share: image_intake.cc (readFormImage, BannerForm,
// getFileDataFromForm), image_answers.cc (how a failed image operation is
// answered, the answer texts of the image routes), dto.cc (the request and
// response records of the recording upload routes).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "internal/api/adapters/api_download.h"
#include "internal/api/delivery/http/vexa/route_handler.h"
#include "internal/api/delivery/http/vexa/uploader/call.h"
#include "internal/api/delivery/http/vexa/uploader/image_intake.h"
#include "internal/api/domain/audit.h"
#include "internal/api/domain/download_stuff.h"
#include "internal/api/domain/uploader.h"
#include "internal/api/domain/user.h"
#include "pkg/api/http/bind.h"
#include "pkg/api/http/chain/client_address.h"
#include "pkg/api/http/request.h"
#include "pkg/core/uuid.h"
#include "pkg/logger/logger.h"
#include "pkg/tools/errors.h"

namespace vexa::uploader {

namespace httpserver = pkg::api::httpserver;

// The caller's ID as the token middleware stored it. Its absence means the
// route was registered without the middleware: a programming error, ended by
// the panic recovery.
const std::string& UserIDText(const httpserver::Request& r);

// The caller's ID as stored (see UserIDText) and as a UUID, nil when the
// stored text is none: what the image routes hand to the domain and audit.
struct Caller {
  const std::string& text;
  pkg::Uuid id;
};
Caller CallerOf(const httpserver::Request& r);

class Handler final : public RouteHandler {
 public:
  Handler(pkg::logger::Logger logger, pkg::tools::ErrorsService errorsService,
          std::shared_ptr<domain::Uploader> uploaderInteractor,
          std::shared_ptr<const domain::User> userInteractor,
          std::shared_ptr<const domain::DownloadStuff> downloadStuff, configs::DownloadStuff config,
          std::shared_ptr<const domain::Audit> auditInteractor,
          std::shared_ptr<const adapters::ApiDownload> apiAdapter,
          httpserver::TrustedProxies trustedProxies = {});

  // The route method called `name` (see kRouteTable), bound to this handler.
  httpserver::Handler Resolve(std::string_view name) override;
  // The body limits of the routes, from the configured sizes: what
  // readFormImage, BannerForm::Read and the JSON binding accept.
  httpserver::BodyLimiter BodyLimitOf(RouteBody body) override;

  // Presigned single uploads.
  pkg::Status GeneratePresignedURL(httpserver::Request& r);
  pkg::Status GenerateNonMultipartPresignedURL(httpserver::Request& r);

  // Multipart uploads.
  pkg::Status CreateMultipartUpload(httpserver::Request& r);
  pkg::Status GetUploadedParts(httpserver::Request& r);
  pkg::Status PrepareUploadPart(httpserver::Request& r);
  pkg::Status CompleteMultipartUpload(httpserver::Request& r);
  pkg::Status AbortMultipartUpload(httpserver::Request& r);

  // Channel images.
  pkg::Status CreateLogo(httpserver::Request& r);
  pkg::Status CreateBanner(httpserver::Request& r);
  pkg::Status UploadChannelImage(httpserver::Request& r);
  pkg::Status DeleteChannelImage(httpserver::Request& r);

  // Previews.
  pkg::Status CreatePreview(httpserver::Request& r);
  pkg::Status CreatePlaylistPreview(httpserver::Request& r);

  // Ad banners.
  pkg::Status UploadBanner(httpserver::Request& r);

 private:
  // What every route method starts with: its logger and answer language
  // (call.h).
  Call Begin(httpserver::Request& r, std::string_view method) const;

  // CreateLogo (logo) and CreateBanner.
  pkg::Status createNamedChannelImage(httpserver::Request& r, bool logo) const;
  // What the upload of a channel logo or banner made, in the forms that the
  // routes answer and audit with.
  struct CreatedChannelImage {
    pkg::Uuid id;               // the logo's or banner's ID
    std::string record_json;    // the record as the named routes answer it
    std::string stored_data;    // its LogoData or BannerData
    ::models::ImageData image;  // the response form
  };
  // The shared step of the channel image upload routes: replaces the
  // channel's logo (`logo`) or banner with `image`; the failure is the
  // domain's, unchanged.
  pkg::Result<CreatedChannelImage> createChannelImage(const pkg::Context& ctx,
                                                      const pkg::Uuid& channel_id,
                                                      const pkg::Uuid& user_id, bool logo,
                                                      FormImage image) const;
  // The channel and image type of the routes that name both in the path.
  // The first that is wrong is logged and answered 400 (error: the answer's
  // status).
  struct ChannelImageTarget {
    pkg::Uuid channel;
    std::string_view image_type;
  };
  static std::expected<ChannelImageTarget, pkg::Status> channelImageTarget(const Call& c);
  // Answers a failed image operation (see ClassifyImageFailure); `not_found`
  // null answers 404 with the generic text.
  pkg::Status refuseImageFailure(const Call& c, const pkg::Error& error, const TextPair* not_found,
                                 bool file_errors = true) const;

  // Where a failed audit report is logged: the method's logger, or the
  // process-wide default logger (for the routes whose contract says so).
  enum class AuditFailureLog { kMethod, kDefault };
  // Reports a successful change; a failure is logged and otherwise ignored.
  void SendAudit(const Call& c, std::string_view event, const std::string& payload,
                 std::string_view user_id,
                 AuditFailureLog failure_log = AuditFailureLog::kMethod) const;

  pkg::logger::Logger logger;
  pkg::tools::ErrorsService errorsService;
  std::shared_ptr<domain::Uploader> uploaderInteractor;
  std::shared_ptr<const domain::User> userInteractor;
  configs::DownloadStuff config;
  std::shared_ptr<const domain::DownloadStuff> downloadStuff;
  std::shared_ptr<const domain::Audit> auditInteractor;
  std::shared_ptr<const adapters::ApiDownload> apiAdapter;
  // Peers whose forwarding headers name the client in the audit trail.
  httpserver::TrustedProxies trustedProxies;
};

std::shared_ptr<Handler> NewHandler(pkg::logger::Logger logger,
                                    pkg::tools::ErrorsService errorsService,
                                    std::shared_ptr<domain::Uploader> uploaderInteractor,
                                    std::shared_ptr<const domain::User> userInteractor,
                                    std::shared_ptr<const domain::DownloadStuff> downloadStuff,
                                    int64_t maxLogoSize, int64_t maxBannerSize,
                                    int64_t maxPreviewSize,
                                    std::shared_ptr<const domain::Audit> auditInteractor,
                                    std::shared_ptr<const adapters::ApiDownload> apiAdapter,
                                    httpserver::TrustedProxies trustedProxies = {});

}  // namespace vexa::uploader
