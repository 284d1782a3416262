/*
 * Turns one upload into a stored original, its derivatives and a measurement, stopping at the
 * first failing status. The steps pass their work on through members, so their order in Run
 * matters. The two that overlap leave their failures in separate members, and once both are over
 * TakeOriginal makes the job's single failure of them. Outcome moves the result or the failure
 * out, so it is called once, last.
 */
#include "internal/api/domain/download_stuff/image_job.h"

#include <algorithm>
#include <utility>

#include "pkg/core/strings.h"

namespace domain::download_stuff {

// A step without a case here would log nothing. FailuresTellTheStep in image_work_test.cc looks
// for the beginnings of the read and resize texts.
void LogFailedStep(const pkg::logger::Logger& log, const imaging::TransformError& e) {
  switch (e.step) {
    case imaging::Step::kRead:
      log.Errorf("ReadImageBlob reading image with error: %v", e.error);
      break;
    case imaging::Step::kSetFormat: log.Errorf("SetImageFormat with error: %v", e.error); break;
    case imaging::Step::kResize:
      log.Errorf("AdaptiveResizeImage resizing image with error: %v", e.error);
      break;
    case imaging::Step::kEncode: log.Errorf("GetImageBlob with error: %v", e.error); break;
  }
}

// keep_ is declared before convert_log_ and so initialized before it; the logger's name depends on
// that order.
ImageJob::ImageJob(const pkg::logger::Logger& logger, const pkg::tracing::Tracer& tracer,
                   imaging::WorkPool& pool, const pkg::Context& ctx, std::string_view file_name,
                   std::string_view mime_type, std::string data, const DerivativePlan& plan)
    : logger_(logger),
      tracer_(tracer),
      pool_(pool),
      ctx_(ctx),
      plan_(plan),
      data_(std::move(data)),
      keep_(mime_type == kWebpMimeType),
      convert_log_(logger.Named(keep_ ? "resize func" : "convertToWEBP func")),
      same_as_original_(plan.steps.size(), false) {
  result_.original.ext = keep_ ? std::string(pkg::FileExtension(file_name)) : ".webp";
  // Right for a kept upload too, since keep_ means that its type was exactly this text.
  result_.original.mime_type = std::string(kWebpMimeType);
  result_.derivatives.resize(plan.steps.size());
}

pkg::Status ImageJob::Run() {
  if (auto st = Decode(); !st) return st;
  const pkg::Status overlapped =
      pool_.Alongside([this] { return MakeDerivatives(); }, [this] { return EncodeOriginal(); });
  // The rasters are released before the measuring decodes a derivative.
  to_encode_.reset();
  upload_.reset();
  if (auto st = TakeOriginal(overlapped); !st) return st;
  return Measure();
}

std::expected<ProcessedImage, ProcessFailure> ImageJob::Outcome(const pkg::Status& ran) && {
  // Looked at before `ran`: an error from Stop also makes `ran` fail, but failure_ knows the
  // stage, step and height.
  if (failure_) return std::unexpected(std::move(*failure_));
  if (!ran) {
    const auto stage = ctx_.Done() ? ProcessFailure::kCanceled : ProcessFailure::kWork;
    return std::unexpected(ProcessFailure{stage, 0, 0, ran.error()});
  }
  return std::move(result_);
}

pkg::Status ImageJob::Stop(ProcessFailure f) {
  // Copied before `f` is moved from, because both failure_ and the returned status need the error.
  pkg::Error e = f.error;
  failure_ = std::move(f);
  return pkg::Fail(std::move(e));
}

pkg::Status ImageJob::Decode() {
  convert_span_ =
      tracer_.Start(ctx_, keep_ ? "download_stuff.resize" : "download_stuff.convertToWEBP").second;
  auto upload = imaging::Image::Read(data_);
  if (!upload) {
    LogFailedStep(convert_log_, {imaging::Step::kRead, upload.error()});
    // steps[0] exists because Process refuses an empty plan. With LogoPlan the reported height is
    // 128.
    if (keep_) return Stop({ProcessFailure::kResize, 0, plan_.steps[0].height, upload.error()});
    return Stop({ProcessFailure::kConvert, 0, 0, upload.error()});
  }
  if (!keep_) {
    // EncodeOriginal reads this copy on another thread while MakeDerivatives scales from upload_.
    // A kept upload needs no copy, and to_encode_ and encoded_ then stay empty.
    auto copy = upload->Clone();
    if (!copy) return Stop({ProcessFailure::kConvert, 0, 0, copy.error()});
    to_encode_ = std::move(*copy);
  }
  upload_ = std::move(*upload);
  return pkg::Ok();
}

pkg::Status ImageJob::EncodeOriginal() {
  // A failed encoding still returns Ok: the error waits in encoded_, where TakeOriginal can log it
  // and put it before a derivative's failure.
  if (to_encode_) encoded_ = imaging::EncodeWebp(*to_encode_);
  return pkg::Ok();
}

pkg::Status ImageJob::MakeDerivatives() {
  std::vector<std::optional<imaging::Image>> rasters(plan_.steps.size());
  for (size_t i = 0; i < plan_.steps.size(); ++i) {
    if (ctx_.Done()) {
      derivative_failure_ = {ProcessFailure::kCanceled, i, plan_.steps[i].height, ctx_.Err()};
      return pkg::Fail(ctx_.Err());
    }
    if (auto st = MakeDerivative(i, rasters); !st) return st;
  }
  return pkg::Ok();
}

pkg::Status ImageJob::MakeDerivative(size_t i,
                                     std::vector<std::optional<imaging::Image>>& rasters) {
  const DerivativeStep& step = plan_.steps[i];
  auto [step_ctx, step_span] = tracer_.Start(ctx_, "download_stuff.resize");
  // Later steps scale from this one's raster: it is kept.
  const bool is_source = std::ranges::any_of(
      plan_.steps, [i](const DerivativeStep& s) { return s.from == static_cast<int>(i); });
  auto failed = [&](pkg::Error error) {
    derivative_failure_ = {ProcessFailure::kResize, i, step.height, error};
    return pkg::Fail(std::move(error));
  };
  // `from` must name an earlier step. That step saw itself named in the plan and kept its raster,
  // so the optional is dereferenced unchecked.
  const imaging::Image& source =
      step.from < 0 ? *upload_ : *rasters[static_cast<size_t>(step.from)];

  // Scaling the converted upload to its own size gives the upload itself:
  // its bytes are the original's WebP, encoded once.
  if (step.from < 0 && !keep_ && source.height() == step.height &&
      imaging::ScaledWidth(source.width(), source.height(), step.height) == source.width()) {
    // The derivative's slot stays empty until TakeOriginal fills it, as the helper may still be
    // encoding the original now.
    same_as_original_[i] = true;
    if (is_source) {
      auto copy = source.Clone();
      if (!copy) return failed(copy.error());
      rasters[i] = std::move(*copy);
    }
    return pkg::Ok();
  }

  const auto log = logger_.Named("resize func");
  auto scaled = imaging::Scaled(source, step.height);
  if (!scaled) {
    LogFailedStep(log, scaled.error());
    return failed(scaled.error().error);
  }
  auto bytes = imaging::EncodeWebp(*scaled);
  if (!bytes) {
    LogFailedStep(log, bytes.error());
    return failed(bytes.error().error);
  }
  result_.derivatives[i] = std::move(*bytes);
  // Moved last, since the encoding above reads the same raster.
  if (is_source) rasters[i] = std::move(*scaled);
  return pkg::Ok();
}

pkg::Status ImageJob::TakeOriginal(const pkg::Status& overlapped) {
  // The conversion of the original comes first when the steps are taken one
  // by one.
  if (encoded_ && !*encoded_) {
    LogFailedStep(convert_log_, encoded_->error());
    return Stop({ProcessFailure::kConvert, 0, 0, encoded_->error().error});
  }
  if (derivative_failure_) return Stop(std::move(*derivative_failure_));
  // Neither step failed as a step: one of them threw.
  if (!overlapped) return Stop({ProcessFailure::kWork, 0, 0, overlapped.error()});
  // For a converted upload encoded_ holds good bytes by now: a failed encoding and one that threw
  // have both returned above.
  result_.original.data = keep_ ? std::move(data_) : std::move(**encoded_);
  for (size_t i = 0; i < plan_.steps.size(); ++i) {
    if (same_as_original_[i]) result_.derivatives[i] = result_.original.data;
  }
  return pkg::Ok();
}

pkg::Status ImageJob::Measure() {
  // Must follow TakeOriginal, which may supply the measured bytes. A converted 2500 x 625 upload
  // under AdBannerPlan(false) is measured at step 4, height 625, which is the original's own WebP.
  auto measured = imaging::Measure(result_.derivatives[plan_.measured]);
  if (!measured) {
    const auto stage = measured.error().step == imaging::MeasureStep::kDecode
                           ? ProcessFailure::kDecode
                           : ProcessFailure::kBlurHash;
    return Stop(
        {stage, plan_.measured, plan_.steps[plan_.measured].height, measured.error().error});
  }
  result_.measurement = std::move(*measured);
  return pkg::Ok();
}

}  // namespace domain::download_stuff
