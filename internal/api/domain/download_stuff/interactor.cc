/*
 * Builds the interactor with the parts its operations share and registers recordings in the
 * catalogue. CreateRecord and AddRecordFile follow one path: open a span, call the adapter under
 * the span's context, log a failure and return the adapter's result.
 */
#include "internal/api/domain/download_stuff/interactor.h"

namespace domain::download_stuff {

// `config` is a plain pointer that is not owned, so it must outlive the interactor. Members are
// initialised in the order they are declared: image_work comes last and copies the member
// `logger`, since logger_ has been moved from by then. A null pool is replaced by a new one whose
// memory budget is read from the image library at that moment, so Genesis must have run.
Interactor::Interactor(pkg::logger::Logger logger_, const configs::Config* config_,
                       std::shared_ptr<repositories::S3Repository> s3Repo_,
                       std::shared_ptr<const adapters::ApiDownload> apiAdapter_,
                       std::shared_ptr<imaging::WorkPool> pool)
    : logger(std::move(logger_)),
      config(config_),
      s3Repo(std::move(s3Repo_)),
      apiAdapter(std::move(apiAdapter_)),
      tracer(pkg::tracing::GetTracer("domain")),
      image_work(std::make_shared<const ImageWork>(
          logger, pool ? std::move(pool) : std::make_shared<imaging::WorkPool>())) {}

pkg::Result<pkg::Uuid> Interactor::CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                                std::string_view object_key,
                                                std::string_view file_name) const {
  // The adapter gets span_ctx rather than ctx, so that spans opened below can attach to this one.
  auto [span_ctx, span] = tracer.Start(ctx, "download_stuff.CreateRecord");
  auto id = apiAdapter->CreateRecord(span_ctx, user_id, object_key, file_name);
  if (!id) logger.Errorf("domain CreateRecord - CreateRecord err: %s", id.error());
  return id;
}

pkg::Result<pkg::Uuid> Interactor::AddRecordFile(const pkg::Context& ctx,
                                                 std::string_view record_id,
                                                 std::string_view object_key,
                                                 std::string_view file_name) const {
  // record_id is text here, unlike the ids in CreateRecord, and goes to the adapter without being
  // parsed.
  auto [span_ctx, span] = tracer.Start(ctx, "download_stuff.AddRecordFile");
  auto id = apiAdapter->AddRecordFile(span_ctx, record_id, object_key, file_name);
  if (!id) logger.Errorf("domain AddRecordFile - AddRecordFile err: %s", id.error());
  return id;
}

// A null pool is passed through as it is; the constructor makes the replacement.
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger, const configs::Config* config,
                                          std::shared_ptr<repositories::S3Repository> s3Repo,
                                          std::shared_ptr<const adapters::ApiDownload> apiAdapter,
                                          std::shared_ptr<imaging::WorkPool> pool) {
  return std::make_shared<Interactor>(std::move(logger), config, std::move(s3Repo),
                                      std::move(apiAdapter), std::move(pool));
}

}  // namespace domain::download_stuff
