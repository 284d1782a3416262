#include "internal/app/app.h"

#include "internal/api/domain/uploader/interactor.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "pkg/tools/errors.h"

namespace app {

const pkg::Error& StartupAborted() {
  static const pkg::Error aborted("start-up aborted");
  return aborted;
}

pkg::Status App::Start() {
  // The error service: stateless, shared by the token middleware and handlers.
  pkg::tools::ErrorsService errors_service;
  (void)errors_service;

  // Object storage clients; the bucket must exist.
  const auto& s3 = config_.Infrastructure.S3Main;
  auto clients = repositories::s3::InitS3Client(config_.Application.ForcePathStyle, s3);
  if (!clients) {
    logger_.Errorf("can't init s3 client:%v", clients.error());
    return pkg::Fail(clients.error());
  }

  // Repository and upload session service.
  auto s3Repo = repositories::s3::NewS3Repository(config_, clients->s3Client, clients->s3ClientV2,
                                                  s3.BucketName, logger_);
  auto uploader = domain::uploader::NewInteractor(logger_, s3Repo);
  return pkg::Ok();
}

}  // namespace app
