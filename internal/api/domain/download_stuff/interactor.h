// The image pipeline's service object: recording registration.
#pragma once

#include <memory>

#include "configs/config.h"
#include "internal/api/adapters/api_download.h"
#include "internal/api/domain/download_stuff.h"
#include "internal/api/repositories/s3_repository.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::download_stuff {

class Interactor : public DownloadStuff {
 public:
  Interactor(pkg::logger::Logger logger, const configs::Config* config,
             std::shared_ptr<repositories::S3Repository> s3Repo,
             std::shared_ptr<const adapters::ApiDownload> apiAdapter);

  // Each operation runs in the span "download_stuff.<Operation>" and logs a
  // catalogue failure at error level before returning it unchanged.
  pkg::Result<pkg::Uuid> AddRecordFile(const pkg::Context& ctx, std::string_view record_id,
                                       std::string_view object_key,
                                       std::string_view file_name) const override;
  pkg::Result<pkg::Uuid> CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                      std::string_view object_key,
                                      std::string_view file_name) const override;

 private:
  pkg::logger::Logger logger;
  const configs::Config* config;  // hls_delivery_domain, records_s3_id (image operations)
  std::shared_ptr<repositories::S3Repository> s3Repo;
  std::shared_ptr<const adapters::ApiDownload> apiAdapter;
  pkg::tracing::Tracer tracer;
};

std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          const configs::Config* config,
                                          std::shared_ptr<repositories::S3Repository> s3Repo,
                                          std::shared_ptr<const adapters::ApiDownload> apiAdapter);

}  // namespace domain::download_stuff
