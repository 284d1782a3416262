// The image work of one upload, as the pipeline's processing operations use
// them: preparing the uploaded original (WebP kept, anything else converted),
// making the derivatives, measuring one of them.
//
// Every step runs on the image work pool (imaging/pool.h), in a span of its
// own ("download_stuff.convertToWEBP", "download_stuff.resize") and logs its
// library failures under "convertToWEBP func" / "resize func" with the texts
// "ReadImageBlob reading image with error: %v", "SetImageFormat with error:
// %v" and "AdaptiveResizeImage resizing image with error: %v".
//
// Error contract (what the route handlers make of the errors):
//  - An upload that is not a usable image (corrupt, cut, empty, 0 x 0, GIF or
//    another format the service does not take, beyond the resource limits)
//    fails with an error that Is(domain::ErrUnusableImage()) and carries
//    status 400; its text says why ("cannot read image: ..."). The
//    processing operations pass such a conversion error on unchanged, and the
//    handlers answer it like a failed resize: 400 "Incorrect file, try
//    another one". Resize failures are wrapped by the operations in new
//    errors whose text begins with "resize", as before.
//  - The library's own internal failures (encoder, memory) do not wrap it
//    and stay 500.
//  - A cancelled context fails with its error (kContextCanceled) before the
//    next step starts.
//
// Thread safety: one ImageWork serves all requests at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/domain/download_stuff/imaging/measure.h"
#include "internal/api/domain/download_stuff/imaging/pool.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::download_stuff {

// The MIME type of WebP: an upload of this type is stored as sent.
inline constexpr std::string_view kWebpMimeType = "image/webp";

// The original image as it is stored.
struct PreparedOriginal {
  std::string data;       // the upload (WebP kept) or its WebP conversion
  std::string ext;        // the file name's extension, or ".webp" when converted
  std::string mime_type;  // "image/webp"
};

// How one derivative is made: scaled to `height` rows from the prepared
// original (from < 0) or from the derivative made at step `from` (chained).
struct DerivativeStep {
  unsigned height = 0;
  int from = -1;
};

// The derivatives of one image kind, in the order they are made, and the
// step whose result is measured.
struct DerivativePlan {
  std::vector<DerivativeStep> steps;
  size_t measured = 0;
};

// Plans of the image kinds.
DerivativePlan LogoPlan();     // 128 <- original, 64 <- 128, 32 <- 64; measures 32
DerivativePlan BannerPlan();   // 296 <- original, 148 <- 296; measures 148
DerivativePlan PreviewPlan();  // 1080 <- original, 720 <- 1080, 360 <- 720; measures 360
// 56, 148, 160, 400, 625 each <- original; measures 148 (vertical) or 625.
DerivativePlan AdBannerPlan(bool vertical);

// Memory the image work of one upload holds at most, which the work pool
// reserves for it: reading the upload (imaging::Image::ReadBytes), the
// original's WebP encoding when it is `converted` (not a WebP kept as sent),
// every derivative's raster (an upper bound: rasters no step needs any more
// are released early) and the encoding of the largest derivative.
uint64_t ImageWorkCost(std::string_view data, bool converted, const DerivativePlan& plan);

// Everything the image work of one upload yields.
struct ProcessedImage {
  PreparedOriginal original;
  std::vector<std::string> derivatives;  // encoded bytes, one per plan step, in plan order
  imaging::Measurement measurement;      // of plan.steps[plan.measured]
};

// Which step of Process failed, so that the operation can log its own line
// and choose its error:
//  kConvert   - the conversion of the original (not WebP uploads); `error`
//               is the library's (unusable uploads wrap ErrUnusableImage);
//  kResize    - making the derivative of plan step `step` (height `height`);
//               for a WebP upload kept as is, an unreadable upload fails here
//               at the first step, as it would when resizing it;
//  kDecode, kBlurHash - measuring (the decoder's or encoder's error);
//  kCanceled  - the context ended between steps or while queued;
//  kWork      - the work pool could not run the work, or the work threw
//               ("image work failed: ...").
struct ProcessFailure {
  enum Stage { kConvert, kResize, kDecode, kBlurHash, kCanceled, kWork } stage;
  size_t step = 0;
  unsigned height = 0;
  pkg::Error error;
};

class ImageWork {
 public:
  // `logger` is the pipeline's logger; `pool` runs the image work.
  ImageWork(pkg::logger::Logger logger, std::shared_ptr<imaging::WorkPool> pool);

  // `data` re-encoded as WebP (one read, one encode, on the pool).
  pkg::Result<std::string> convertToWEBP(const pkg::Context& ctx, std::string_view data) const;
  // `data` scaled to `height` rows, in the format it was read in.
  pkg::Result<std::string> resize(const pkg::Context& ctx, std::string_view data,
                                  unsigned height) const;

  // Preparing the original alone: WebP (mime_type exactly "image/webp") is
  // kept with the name's extension; anything else goes through convertToWEBP.
  pkg::Result<PreparedOriginal> PrepareOriginal(const pkg::Context& ctx, std::string_view file_name,
                                                std::string_view mime_type, std::string data) const;

  // Measuring a derivative's WebP bytes alone.
  std::expected<imaging::Measurement, imaging::MeasureError> Measure(const pkg::Context& ctx,
                                                                     std::string_view webp) const;

  // The whole image work of one upload, with the same results as preparing
  // the original, resizing step by step and measuring, but each step done
  // once: the upload is decoded once, each derivative is scaled from the
  // decoded raster of its source (not from re-decoded bytes), and the
  // original's encoding overlaps the derivatives on a helper of the pool. Widths
  // follow imaging::ScaledWidth from the source's dimensions, as resize does.
  // A derivative of a converted upload at the upload's own size (a 1080-row
  // preview of a 1920 x 1080 image) is the original's WebP itself. The steps
  // are those of ImageJob (image_job.h), run as one job of the pool.
  std::expected<ProcessedImage, ProcessFailure> Process(const pkg::Context& ctx,
                                                        std::string_view file_name,
                                                        std::string_view mime_type,
                                                        std::string data,
                                                        const DerivativePlan& plan) const;

 private:
  pkg::logger::Logger logger;
  std::shared_ptr<imaging::WorkPool> pool;
  pkg::tracing::Tracer tracer;
};

}  // namespace domain::download_stuff
