#include "internal/app/app.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/api/adapters/audit_service/audit_service.h"
#include "internal/api/adapters/clients_api/clients_api.h"
#include "internal/api/adapters/video_api/video_api.h"
#include "internal/api/delivery/http/middleware/token.h"
#include "internal/api/delivery/http/vexa/router.h"
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "internal/api/domain/audit/interactor.h"
#include "internal/api/domain/download_stuff/interactor.h"
#include "internal/api/domain/uploader/interactor.h"
#include "internal/api/domain/user/interactor.h"
#include "internal/api/repositories/s3/health.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "pkg/api/http/chain/client_address.h"
#include "pkg/core/format.h"
#include "pkg/pprof/pprof.h"
#include "pkg/tools/errors.h"
#include "pkg/tools/health/monitored_service.h"
#include "pkg/tracing/startup.h"

namespace app {

namespace {
// The bound of a graceful stop when listen.http.shutdownTimeout is absent.
constexpr std::chrono::milliseconds kDefaultShutdownTimeout{30000};
}  // namespace

const pkg::Error& StartupAborted() {
  static const pkg::Error aborted("start-up aborted");
  return aborted;
}

pkg::Status App::Start() {
  const pkg::Context ctx = pkg::Context::Background();

  // The profiling listener runs beside everything else; its failure is only
  // logged.
  pkg::pprof::StartProfiling(config_.Listen.Pprof, logger_);

  // Tracing, when enabled. The guard shuts the provider down (flushing queued
  // spans) on every way out of Start.
  const char* version = std::getenv("VERSION");
  auto tracing = pkg::tracing::StartTracing(config_.Infrastructure.TracingMain, logger_,
                                            version ? version : "");
  if (!tracing) return pkg::Fail(StartupAborted());  // logged at error level already

  // Peers whose forwarding headers name the client in the audit trail.
  auto trusted_proxies =
      pkg::api::httpserver::TrustedProxies::Parse(config_.Listen.Http.TrustedProxies);
  if (!trusted_proxies) {
    logger_.Errorf("listen.http.trustedProxies: %v", trusted_proxies.error());
    return pkg::Fail(trusted_proxies.error());
  }
  if (trusted_proxies->empty()) {
    logger_.Warnf(
        "listen.http.trustedProxies is not set: the audit trail takes the client address from "
        "X-Forwarded-For or X-Real-Ip of any peer");
  }

  // The form of new upload keys; an unknown one fails start-up.
  auto key_form = domain::uploader::ParseKeyForm(config_.Application.UploadKeys);
  if (!key_form) {
    logger_.Errorf("%v", key_form.error());
    return pkg::Fail(key_form.error());
  }
  logger_.Infof("%s", domain::uploader::DescribeKeyForm(*key_form));

  // The platform service clients, in this order. A missing entry fails like
  // a client that cannot be built: logged, and start-up ends.
  auto entry = [&](const char* name) -> pkg::Result<const pkg::config::GRPCClient*> {
    auto found = config_.GetServicesGRPCByName(name);
    if (!found) return pkg::Fail(pkg::Errorf("grpc service %s not found in config", name));
    return found.get();
  };
  auto aborted = [&](const pkg::Error& err) {
    logger_.Errorf("%v", err);
    return pkg::Fail(StartupAborted());
  };

  auto clients_entry = entry("client_api");
  if (!clients_entry) return aborted(clients_entry.error());
  auto clients_api = adapters::clients_api::NewClient(**clients_entry, logger_);
  if (!clients_api) return aborted(clients_api.error());

  auto video_entry = entry("api_video_service");
  if (!video_entry) return aborted(video_entry.error());
  auto video_api =
      adapters::video_api::NewClient(**video_entry, config_.Application.RecordsS3ID, logger_);
  if (!video_api) return aborted(video_api.error());

  auto audit_entry = entry("audit_service");
  if (!audit_entry) return aborted(audit_entry.error());
  auto audit_service = adapters::audit_service::NewClient(**audit_entry, logger_);
  if (!audit_service) return aborted(audit_service.error());

  // The error service: stateless, shared by the token middleware and handlers.
  pkg::tools::ErrorsService errors_service;

  // Object storage clients; the bucket must exist.
  const auto& s3 = config_.Infrastructure.S3Main;
  auto clients = repositories::s3::InitS3Client(config_.Application.ForcePathStyle, s3);
  if (!clients) {
    logger_.Errorf("can't init s3 client:%v", clients.error());
    return pkg::Fail(clients.error());
  }

  // Repository and domain services.
  auto s3Repo = repositories::s3::NewS3Repository(config_, clients->s3Client, clients->s3ClientV2,
                                                  s3.BucketName, logger_);
  auto uploader = domain::uploader::NewInteractor(logger_, s3Repo, *key_form);
  auto user = domain::user::NewInteractor(logger_, *clients_api);
  auto download_stuff =
      domain::download_stuff::NewInteractor(logger_, &config_, s3Repo, *video_api);
  auto audit = domain::audit::NewInteractor(logger_, *audit_service);
  middleware::Middleware token(user, errors_service, logger_, *video_api);
  const auto& sizes = config_.Application.DownloadStuff;
  auto handler = vexa::uploader::NewHandler(
      logger_, errors_service, uploader, user, download_stuff, sizes.MaxLogoSize,
      sizes.MaxBannerSize, sizes.MaxPreviewSize, audit, *video_api, std::move(*trusted_proxies));

  // The router, serving until the server fails. The listen address is host
  // and port joined verbatim (an IPv6 literal host must carry its brackets).
  auto s3_health = repositories::s3::NewS3HealthCheckService(
      clients->s3Client, pkg::tools::health::kStatusFail, logger_);
  vexa::Router router = vexa::NewRouter(ctx, logger_, token.GetUserIDByToken(), errors_service,
                                        handler, s3_health, config_.Listen.Http);
  const std::string address =
      config_.Listen.Http.Host + ":" + std::to_string(config_.Listen.Http.Port);
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return pkg::Ok();
    router_ = &router;
  }
  pkg::Status served = router.Start(address, "");
  // A Shutdown in progress holds the lock until its stop has ended.
  std::lock_guard lock(mu_);
  router_ = nullptr;
  return served;
}

bool App::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (router_ == nullptr) return true;
  auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.Listen.Http.ShutdownTimeout);
  if (timeout.count() <= 0) timeout = kDefaultShutdownTimeout;
  return router_->Shutdown(timeout);
}

}  // namespace app
