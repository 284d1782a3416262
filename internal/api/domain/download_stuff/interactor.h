// The image pipeline's service object: recording registration and the image
// operations (channel logos and banners, previews, ad banners).
//
// Where its operations live:
//   interactor.cc      construction; recording registration (CreateRecord,
//                      AddRecordFile)
//   channel_images.cc  CreateLogo, CreateBanner, DeleteChannelImage, and the
//                      right to edit a channel (mayEditChannel)
//   previews.cc        CreatePreview, CreatePlaylistPreview
//   ad_banners.cc      CreateAdBanner and its createImageDataForBanner
//   replace_image.cc   the steps the image operations share: makeImage (the
//                      image work with its failures logged), storedForm,
//                      proceed, uploadBytes, and replaceImage for the
//                      replaceable kinds
// and below them, the image work of one upload: image_work.cc (ImageWork and
// the plans), image_job.cc (its steps), image_kinds.h (the kinds' tables).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "configs/config.h"
#include "internal/api/adapters/api_download.h"
#include "internal/api/domain/download_stuff.h"
#include "internal/api/domain/download_stuff/image_kinds.h"
#include "internal/api/domain/download_stuff/image_work.h"
#include "internal/api/domain/download_stuff/imaging/pool.h"
#include "internal/api/repositories/s3_repository.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::download_stuff {

class Interactor : public DownloadStuff {
 public:
  // Image work runs on `pool` (one slot per core when null).
  Interactor(pkg::logger::Logger logger, const configs::Config* config,
             std::shared_ptr<repositories::S3Repository> s3Repo,
             std::shared_ptr<const adapters::ApiDownload> apiAdapter,
             std::shared_ptr<imaging::WorkPool> pool = nullptr);

  // Each operation runs in the span "download_stuff.<Operation>" and logs a
  // catalogue failure at error level before returning it unchanged.
  pkg::Result<pkg::Uuid> AddRecordFile(const pkg::Context& ctx, std::string_view record_id,
                                       std::string_view object_key,
                                       std::string_view file_name) const override;
  pkg::Result<pkg::Uuid> CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                      std::string_view object_key,
                                      std::string_view file_name) const override;

  pkg::Result<CreatedLogo> CreateLogo(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                      const pkg::Uuid& user_id, std::string_view file_name,
                                      std::string_view mime_type, std::string data) const override;
  pkg::Result<CreatedBanner> CreateBanner(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                          const pkg::Uuid& user_id, std::string_view file_name,
                                          std::string_view mime_type,
                                          std::string data) const override;
  pkg::Status DeleteChannelImage(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                 const pkg::Uuid& user_id,
                                 std::string_view image_type) const override;
  pkg::Result<models::Preview> CreatePreview(const pkg::Context& ctx, const pkg::Uuid& record_id,
                                             const pkg::Uuid& user_id, std::string_view file_name,
                                             std::string_view mime_type,
                                             std::string data) const override;
  pkg::Result<CreatedPlaylistPreview> CreatePlaylistPreview(
      const pkg::Context& ctx, const pkg::Uuid& playlist_id, const pkg::Uuid& user_id,
      std::string_view file_name, std::string_view mime_type, std::string data) const override;
  pkg::Result<models::AdBanner> CreateAdBanner(
      const pkg::Context& ctx, std::string_view object_type, const pkg::Uuid& object_id,
      const pkg::Uuid& admin_user_id, const pkg::Uuid& user_id, models::UploadFileData horizontal,
      models::UploadFileData vertical) const override;

 private:
  // Where a replaced image lives and how the catalogue forgets the previous
  // one and records the new one (each logs its own failure).
  struct ReplaceTarget {
    std::string folder;
    pkg::Uuid parent_id;  // channel, record or playlist
    pkg::Uuid image_id;
    std::function<pkg::Status(const pkg::Context&)> forget;
    std::function<pkg::Status(const pkg::Context&, const std::string& stored_json)> record;
  };

  // Fails with `ctx`'s error once the client has gone or the deadline passed,
  // so that nothing more is converted or stored.
  static pkg::Status proceed(const pkg::Context& ctx);
  // Refuses a user who neither owns the channel nor may edit it by the
  // catalogue; both questions are always asked. Fills `channel_out` if given.
  pkg::Status mayEditChannel(const pkg::Context& ctx, const pkg::logger::Logger& log,
                             const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
                             models::Channel* channel_out = nullptr) const;
  // Prepares the upload, makes and measures the chained derivatives of
  // `kind`, lets the catalogue forget the previous image, clears the folder,
  // uploads the original and the derivatives and has the catalogue record the
  // new image. Returns the response form.
  pkg::Result<models::ImageData> replaceImage(const pkg::Context& ctx,
                                              const pkg::logger::Logger& log,
                                              const ChainedKind& kind, const ReplaceTarget& target,
                                              std::string_view file_name,
                                              std::string_view mime_type, std::string data) const;
  // Prepares, resizes, measures and stores one image of an ad banner; returns
  // its stored form.
  pkg::Result<models::ImageData> createImageDataForBanner(const pkg::Context& ctx,
                                                          std::string_view banner_type,
                                                          models::UploadFileData image,
                                                          const pkg::Uuid& banner_id,
                                                          const pkg::Uuid& object_id) const;
  // The image work of one upload (prepare, derivatives by `plan`, measure),
  // each failure logged under `log` with the Part's text; a failed resize
  // becomes a new error whose text begins with "resize".
  pkg::Result<ProcessedImage> makeImage(const pkg::Context& ctx, const pkg::logger::Logger& log,
                                        const ImageTexts& texts, std::string_view file_name,
                                        std::string_view mime_type, std::string data,
                                        const DerivativePlan& plan) const;
  // The stored form of a processed image whose files live in `folder`.
  models::ImageData storedForm(std::string_view folder, const ProcessedImage& image,
                               const DerivativePlan& plan) const;
  pkg::Status uploadBytes(const pkg::Context& ctx, std::string_view key,
                          std::string_view bytes) const;

  pkg::logger::Logger logger;
  const configs::Config* config;  // hls_delivery_domain, records_s3_id (image operations)
  std::shared_ptr<repositories::S3Repository> s3Repo;
  std::shared_ptr<const adapters::ApiDownload> apiAdapter;
  pkg::tracing::Tracer tracer;
  std::shared_ptr<const ImageWork> image_work;
};

std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger, const configs::Config* config,
                                          std::shared_ptr<repositories::S3Repository> s3Repo,
                                          std::shared_ptr<const adapters::ApiDownload> apiAdapter,
                                          std::shared_ptr<imaging::WorkPool> pool = nullptr);

}  // namespace domain::download_stuff
