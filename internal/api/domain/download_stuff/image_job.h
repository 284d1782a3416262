// The image work of one upload (ImageWork::Process) as one job of the image
// work pool, in named steps that share the decoded upload and the results:
//
//   Decode           the upload, decoded once (and, for an upload that is
//                    converted, a copy for the original's encoding);
//   EncodeOriginal   the original's WebP, on a helper of the pool while
//   MakeDerivatives  scales each derivative from the raster of its source
//                    and encodes it on the job's own thread;
//   TakeOriginal     the failures of those two in the order the steps would
//                    meet them one by one, then the original's bytes;
//   Measure          the measured derivative's aspect ratio and blur hash.
//
// The first step that fails ends the job; Outcome tells which (ProcessFailure).
// Library failures are logged as ImageWork's steps log them (LogFailedStep).
//
// Thread safety: one job is run by one pool thread; EncodeOriginal, on the
// helper, touches only the copy it encodes and its own result.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/domain/download_stuff/image_work.h"
#include "internal/api/domain/download_stuff/imaging/image.h"
#include "internal/api/domain/download_stuff/imaging/pool.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::download_stuff {

// Logs a failed library step with its line: "ReadImageBlob reading image
// with error: %v", "SetImageFormat with error: %v", "AdaptiveResizeImage
// resizing image with error: %v", "GetImageBlob with error: %v".
void LogFailedStep(const pkg::logger::Logger& log, const imaging::TransformError& e);

class ImageJob {
 public:
  // `logger`, `tracer` and `pool` are ImageWork's; `ctx`, `logger`, `tracer`,
  // `pool` and `plan` must outlive the job. A `mime_type` of exactly
  // "image/webp" keeps the upload as the original; anything else is converted.
  ImageJob(const pkg::logger::Logger& logger, const pkg::tracing::Tracer& tracer,
           imaging::WorkPool& pool, const pkg::Context& ctx, std::string_view file_name,
           std::string_view mime_type, std::string data, const DerivativePlan& plan);

  // The steps in order: what the pool runs.
  pkg::Status Run();

  // After the pool's Run has returned `ran`: the image, or the failure of the
  // step that stopped the job, or (when the job never ran or threw) of the
  // pool: kCanceled when the request has ended, else kWork.
  std::expected<ProcessedImage, ProcessFailure> Outcome(const pkg::Status& ran) &&;

 private:
  pkg::Status Decode();
  pkg::Status EncodeOriginal();
  pkg::Status MakeDerivatives();
  // Plan step `i` from the raster of its source into result_ (and into
  // rasters when a later step scales from it).
  pkg::Status MakeDerivative(size_t i, std::vector<std::optional<imaging::Image>>& rasters);
  pkg::Status TakeOriginal(const pkg::Status& overlapped);
  pkg::Status Measure();
  // Records the job's failure and returns its error.
  pkg::Status Stop(ProcessFailure f);

  const pkg::logger::Logger& logger_;
  const pkg::tracing::Tracer& tracer_;
  imaging::WorkPool& pool_;
  const pkg::Context& ctx_;
  const DerivativePlan& plan_;
  std::string data_;
  const bool keep_;  // a WebP upload, stored as sent
  // The decoding opens the span of the first library step, which lasts the
  // whole job: "download_stuff.convertToWEBP", or "download_stuff.resize"
  // for a WebP kept as sent (whose unreadable upload the first resize meets).
  pkg::tracing::SpanGuard convert_span_;
  pkg::logger::Logger convert_log_;

  std::optional<imaging::Image> upload_;
  std::optional<imaging::Image> to_encode_;  // the upload's copy for EncodeOriginal
  std::optional<imaging::TransformResult<std::string>> encoded_;
  std::optional<ProcessFailure> derivative_failure_;
  // Plan steps at the converted upload's own size: their bytes are the
  // original's WebP, taken once it is encoded.
  std::vector<bool> same_as_original_;
  std::optional<ProcessFailure> failure_;
  ProcessedImage result_;
};

}  // namespace domain::download_stuff
