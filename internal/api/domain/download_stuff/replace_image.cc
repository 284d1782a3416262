// The steps that the image operations share: the image work of one upload
// with its failures logged and classified, and, for the replaceable kinds
// (channel logo and banner, previews), clearing the previous image from the
// catalogue and the bucket, storing the new files and recording them.
#include <spanstream>

#include "internal/api/domain/download_stuff/interactor.h"
#include "pkg/core/format.h"

namespace domain::download_stuff {

// Called between steps so that a cancelled request stops before the next one starts. It only polls
// the context, so a step already running is not interrupted by it.
pkg::Status Interactor::proceed(const pkg::Context& ctx) {
  if (ctx.Done()) return pkg::Fail(ctx.Err());
  return pkg::Ok();
}

pkg::Status Interactor::uploadBytes(const pkg::Context& ctx, std::string_view key,
                                    std::string_view bytes) const {
  if (auto st = proceed(ctx); !st) return st;
  // The stream reads straight from the caller's memory without copying it, so bytes must stay
  // alive and unchanged until UploadFile returns.
  std::ispanstream in(std::span<const char>(bytes.data(), bytes.size()));
  return s3Repo->UploadFile(ctx, in, key, static_cast<int64_t>(bytes.size()));
}

// Consumes data by moving it into the image work. Failures are logged here, by stage, so
// replaceImage passes the error on without logging it again.
pkg::Result<ProcessedImage> Interactor::makeImage(const pkg::Context& ctx,
                                                  const pkg::logger::Logger& log,
                                                  const ImageTexts& texts,
                                                  std::string_view file_name,
                                                  std::string_view mime_type, std::string data,
                                                  const DerivativePlan& plan) const {
  auto made = image_work->Process(ctx, file_name, mime_type, std::move(data), plan);
  if (made) return std::move(*made);
  const ProcessFailure& f = made.error();
  switch (f.stage) {
    case ProcessFailure::kConvert:
      log.Errorf(texts.convert_log, f.error);
      return pkg::Fail(f.error);
    case ProcessFailure::kResize: {
      // A new error whose text begins with kResizeFailureText (the kinds'
      // texts are checked for it): the handlers answer it as an unusable file.
      std::string text = pkg::Sprintf(texts.resize_log, f.height, f.error);
      // The text is already formatted, so it goes through "%s"; used as the format itself, a
      // percent sign inside it would be read as a directive.
      log.Errorf("%s", text);
      return pkg::Fail(pkg::Error::WithCause(std::move(text), f.error));
    }
    case ProcessFailure::kDecode:
      log.Errorf("image decode with error: %v", f.error);
      return pkg::Fail(f.error);
    case ProcessFailure::kBlurHash:
      log.Errorf("blurhash encode with error: %v", f.error);
      return pkg::Fail(f.error);
    case ProcessFailure::kWork:
      log.Errorf("image work with error: %v", f.error);
      return pkg::Fail(f.error);
    // A cancelled request is not logged as a failure; it leaves the switch and its error is
    // returned unchanged below.
    case ProcessFailure::kCanceled: break;
  }
  return pkg::Fail(f.error);
}

// Builds the catalogue record in memory only; nothing is uploaded yet. Entry i of
// image.derivatives must belong to step i of the plan, because the two are paired by index.
models::ImageData Interactor::storedForm(std::string_view folder, const ProcessedImage& image,
                                         const DerivativePlan& plan) const {
  models::ImageData stored;
  stored.BlurHash = image.measurement.blur_hash;
  stored.FilePath = models::ObjectKey(folder, models::kOriginalFileName, image.original.ext);
  stored.S3ID = config->Application.RecordsS3ID;
  stored.Metadata.MimeType = image.original.mime_type;
  stored.Metadata.Size = static_cast<int64_t>(image.original.data.size());
  stored.Metadata.AspectRatio = image.measurement.aspect_ratio;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const unsigned height = plan.steps[i].height;
    models::DerivativeData& d = Slot(stored.Derivatives, height);
    // The height names the file: a step of height 360 gives the name "360" in the folder, with the
    // original's extension.
    d.FilePath = models::ObjectKey(folder, std::to_string(height), image.original.ext);
    d.Size = static_cast<int64_t>(image.derivatives[i].size());
  }
  return stored;
}

// The image work runs to its end before anything is removed, so an upload that cannot be processed
// leaves the previous image in place. From then on each failure returns at once, and steps already
// done are not undone.
pkg::Result<models::ImageData> Interactor::replaceImage(
    const pkg::Context& ctx, const pkg::logger::Logger& log, const ChainedKind& kind,
    const ReplaceTarget& target, std::string_view file_name, std::string_view mime_type,
    std::string data) const {
  const DerivativePlan plan = kind.plan();
  auto image = makeImage(ctx, log, kind.texts, file_name, mime_type, std::move(data), plan);
  if (!image) return pkg::Fail(image.error());
  const models::ImageData stored = storedForm(target.folder, *image, plan);
  const std::string stored_json = models::ToJSON(stored);

  // The previous image leaves the catalogue, then the bucket.
  if (auto st = proceed(ctx); !st) return pkg::Fail(st.error());
  if (auto st = target.forget(ctx); !st) return pkg::Fail(st.error());
  if (auto st = proceed(ctx); !st) return pkg::Fail(st.error());
  // This must come before the uploads: the new keys are built from the same folder, so clearing it
  // later would remove the new files too.
  if (auto st = s3Repo->RemoveFiles(ctx, target.folder); !st) {
    log.Errorf("DeleteFiles with error: %v", st.error());
    return pkg::Fail(st.error());
  }

  // The new files: the original, then the derivatives in the order made.
  if (auto st = uploadBytes(ctx, stored.FilePath, image->original.data); !st) {
    log.Errorf(kind.upload_original_log, st.error());
    return pkg::Fail(st.error());
  }
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const unsigned height = plan.steps[i].height;
    if (auto st =
            uploadBytes(ctx, Slot(stored.Derivatives, height).FilePath, image->derivatives[i]);
        !st) {
      log.Errorf(kind.upload_log, height, st.error());
      return pkg::Fail(st.error());
    }
  }

  if (auto st = proceed(ctx); !st) return pkg::Fail(st.error());
  // Recorded last, so the catalogue receives the JSON only after the original and every derivative
  // were uploaded.
  if (auto st = target.record(ctx, stored_json); !st) return pkg::Fail(st.error());

  // What the client gets: delivery URLs instead of keys.
  models::ImageData response;
  response.BlurHash = stored.BlurHash;
  response.Metadata = stored.Metadata;
  // Only the heights of the plan get a URL; the original gets none, and FilePath and S3ID keep
  // their default values in the response.
  for (const DerivativeStep& step : plan.steps) {
    models::DerivativeData& d = Slot(response.Derivatives, step.height);
    d.Url = kind.url(config->Application.HlsDeliveryDomain, target.parent_id, target.image_id,
                     std::to_string(step.height));
    d.Size = Slot(stored.Derivatives, step.height).Size;
  }
  return response;
}

}  // namespace domain::download_stuff
