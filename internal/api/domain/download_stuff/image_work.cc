#include "internal/api/domain/download_stuff/image_work.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "internal/api/domain/download_stuff/imaging/transforms.h"

namespace domain::download_stuff {
namespace {

constexpr std::string_view kWebpMime = "image/webp";

// Logs a failed step of convertToWEBP or resize with the line of that step.
void LogStep(const pkg::logger::Logger& log, const imaging::TransformError& e) {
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

// Runs one library step as a job of the image work pool; a failed step is
// logged with its line and its error returned.
pkg::Result<std::string> RunStep(
    imaging::WorkPool& pool, const pkg::Context& ctx, const pkg::logger::Logger& log,
    const std::function<imaging::TransformResult<std::string>()>& step) {
  std::optional<imaging::TransformResult<std::string>> out;
  auto st = pool.Run(ctx, [&] {
    out = step();
    return pkg::Ok();
  });
  if (!st) return pkg::Fail(st.error());
  if (!*out) {
    LogStep(log, out->error());
    return pkg::Fail(out->error().error);
  }
  return std::move(**out);
}

DerivativePlan Chained(std::initializer_list<unsigned> heights) {
  DerivativePlan plan;
  int from = -1;
  for (unsigned h : heights) {
    plan.steps.push_back({h, from});
    ++from;
  }
  plan.measured = plan.steps.size() - 1;
  return plan;
}

}  // namespace

std::string_view ExtensionOf(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (file_name.find('/', dot) != std::string_view::npos) return {};
  return file_name.substr(dot);
}

uint64_t ImageWorkCost(std::string_view data, bool converted, const DerivativePlan& plan) {
  const auto upload = imaging::Image::Ping(data);
  const uint64_t upload_pixels = upload.width * upload.height;
  uint64_t bytes = imaging::Image::ReadBytes(data, upload_pixels);
  // The original's WebP encoding runs beside the derivatives, which are
  // encoded one at a time.
  if (converted) bytes += imaging::EncodeWebpBytes(upload_pixels);
  std::vector<imaging::Image::Dimensions> made(plan.steps.size());
  uint64_t pixels = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& s = plan.steps[i];
    const auto src = s.from < 0 ? upload : made[static_cast<size_t>(s.from)];
    made[i] = {imaging::ScaledWidth(src.width, src.height, s.height), s.height};
    pixels += made[i].width * made[i].height;
    largest = std::max(largest, made[i].width * made[i].height);
  }
  return bytes + imaging::Image::PixelBytes(pixels) + imaging::EncodeWebpBytes(largest);
}

DerivativePlan LogoPlan() { return Chained({128, 64, 32}); }
DerivativePlan BannerPlan() { return Chained({296, 148}); }
DerivativePlan PreviewPlan() { return Chained({1080, 720, 360}); }
DerivativePlan AdBannerPlan(bool vertical) {
  DerivativePlan plan;
  for (unsigned h : {56u, 148u, 160u, 400u, 625u}) plan.steps.push_back({h, -1});
  plan.measured = vertical ? 1 : 4;
  return plan;
}

ImageWork::ImageWork(pkg::logger::Logger logger_, std::shared_ptr<imaging::WorkPool> pool_)
    : logger(std::move(logger_)),
      pool(std::move(pool_)),
      tracer(pkg::tracing::GetTracer("domain")) {}

pkg::Result<std::string> ImageWork::convertToWEBP(const pkg::Context& ctx,
                                                  std::string_view data) const {
  auto [span_ctx, span] = tracer.Start(ctx, "download_stuff.convertToWEBP");
  const auto log = logger.Named("convertToWEBP func");
  return RunStep(*pool, span_ctx, log, [&] { return imaging::ConvertToWebp(data); });
}

pkg::Result<std::string> ImageWork::resize(const pkg::Context& ctx, std::string_view data,
                                           unsigned height) const {
  auto [span_ctx, span] = tracer.Start(ctx, "download_stuff.resize");
  const auto log = logger.Named("resize func");
  return RunStep(*pool, span_ctx, log, [&] { return imaging::Resize(data, height); });
}

pkg::Result<PreparedOriginal> ImageWork::PrepareOriginal(const pkg::Context& ctx,
                                                         std::string_view file_name,
                                                         std::string_view mime_type,
                                                         std::string data) const {
  if (mime_type == kWebpMime) {
    return PreparedOriginal{std::move(data), std::string(ExtensionOf(file_name)),
                            std::string(mime_type)};
  }
  auto webp = convertToWEBP(ctx, data);
  if (!webp) return pkg::Fail(webp.error());
  return PreparedOriginal{std::move(*webp), ".webp", std::string(kWebpMime)};
}

std::expected<imaging::Measurement, imaging::MeasureError> ImageWork::Measure(
    const pkg::Context& ctx, std::string_view webp) const {
  std::optional<std::expected<imaging::Measurement, imaging::MeasureError>> out;
  auto st = pool->Run(ctx, [&] {
    out = imaging::Measure(webp);
    return pkg::Ok();
  });
  if (!st) return std::unexpected(imaging::MeasureError{imaging::MeasureStep::kDecode, st.error()});
  return std::move(*out);
}

std::expected<ProcessedImage, ProcessFailure> ImageWork::Process(const pkg::Context& ctx,
                                                                 std::string_view file_name,
                                                                 std::string_view mime_type,
                                                                 std::string data,
                                                                 const DerivativePlan& plan) const {
  const bool keep = mime_type == kWebpMime;
  ProcessedImage result;
  result.original.ext = keep ? std::string(ExtensionOf(file_name)) : ".webp";
  result.original.mime_type = keep ? std::string(mime_type) : std::string(kWebpMime);
  result.derivatives.resize(plan.steps.size());
  std::optional<ProcessFailure> failure;
  auto fail = [&failure](ProcessFailure f) {
    pkg::Error e = f.error;
    failure = std::move(f);
    return pkg::Fail(std::move(e));
  };

  auto job = [&]() -> pkg::Status {
    // The upload, decoded once. For an upload kept as WebP, a failure here is
    // what the first resize would have met.
    auto [convert_ctx, convert_span] = keep ? tracer.Start(ctx, "download_stuff.resize")
                                            : tracer.Start(ctx, "download_stuff.convertToWEBP");
    const auto convert_log = logger.Named(keep ? "resize func" : "convertToWEBP func");
    auto upload = imaging::Image::Read(data);
    if (!upload) {
      LogStep(convert_log, {imaging::Step::kRead, upload.error()});
      if (keep) {
        return fail({ProcessFailure::kResize, 0, plan.steps.empty() ? 0 : plan.steps[0].height,
                     upload.error()});
      }
      return fail({ProcessFailure::kConvert, 0, 0, upload.error()});
    }

    // The original's WebP encoding, on a helper thread beside the derivatives.
    std::optional<imaging::TransformResult<std::string>> encoded;
    std::optional<imaging::Image> to_encode;
    if (!keep) {
      auto copy = upload->Clone();
      if (!copy) return fail({ProcessFailure::kConvert, 0, 0, copy.error()});
      to_encode = std::move(*copy);
    }
    auto encode_original = [&]() -> pkg::Status {
      if (to_encode) encoded = imaging::EncodeWebp(*to_encode);
      return pkg::Ok();
    };

    // Steps whose raster must outlive them: sources of later steps.
    std::vector<bool> is_source(plan.steps.size(), false);
    for (const auto& s : plan.steps) {
      if (s.from >= 0) is_source[static_cast<size_t>(s.from)] = true;
    }
    std::optional<ProcessFailure> derivative_failure;
    std::vector<bool> same_as_original(plan.steps.size(), false);
    auto derivatives = [&]() -> pkg::Status {
      const auto log = logger.Named("resize func");
      std::vector<std::optional<imaging::Image>> rasters(plan.steps.size());
      for (size_t i = 0; i < plan.steps.size(); ++i) {
        const DerivativeStep& step = plan.steps[i];
        if (ctx.Done()) {
          derivative_failure = {ProcessFailure::kCanceled, i, step.height, ctx.Err()};
          return pkg::Fail(ctx.Err());
        }
        auto [step_ctx, step_span] = tracer.Start(ctx, "download_stuff.resize");
        const imaging::Image& source =
            step.from < 0 ? *upload : *rasters[static_cast<size_t>(step.from)];
        // Scaling the converted upload to its own size gives the upload
        // itself: its bytes are the original's WebP, encoded once.
        if (step.from < 0 && !keep && source.height() == step.height &&
            imaging::ScaledWidth(source.width(), source.height(), step.height) == source.width()) {
          same_as_original[i] = true;
          if (is_source[i]) {
            auto copy = source.Clone();
            if (!copy) {
              derivative_failure = {ProcessFailure::kResize, i, step.height, copy.error()};
              return pkg::Fail(copy.error());
            }
            rasters[i] = std::move(*copy);
          }
          continue;
        }
        auto scaled = imaging::Scaled(source, step.height);
        if (!scaled) {
          LogStep(log, scaled.error());
          derivative_failure = {ProcessFailure::kResize, i, step.height, scaled.error().error};
          return pkg::Fail(scaled.error().error);
        }
        auto bytes = imaging::EncodeWebp(*scaled);
        if (!bytes) {
          LogStep(log, bytes.error());
          derivative_failure = {ProcessFailure::kResize, i, step.height, bytes.error().error};
          return pkg::Fail(bytes.error().error);
        }
        result.derivatives[i] = std::move(*bytes);
        if (is_source[i]) rasters[i] = std::move(*scaled);
      }
      return pkg::Ok();
    };
    imaging::RunAlongside(derivatives, encode_original);
    to_encode.reset();
    upload = pkg::Fail("released");

    // Failures in the order the steps are taken one by one: the conversion
    // of the original comes first.
    if (encoded && !*encoded) {
      LogStep(convert_log, encoded->error());
      return fail({ProcessFailure::kConvert, 0, 0, encoded->error().error});
    }
    if (derivative_failure) return fail(std::move(*derivative_failure));
    result.original.data = keep ? std::move(data) : std::move(**encoded);
    for (size_t i = 0; i < plan.steps.size(); ++i) {
      if (same_as_original[i]) result.derivatives[i] = result.original.data;
    }

    auto measured = imaging::Measure(result.derivatives[plan.measured]);
    if (!measured) {
      const auto stage = measured.error().step == imaging::MeasureStep::kDecode
                             ? ProcessFailure::kDecode
                             : ProcessFailure::kBlurHash;
      return fail({stage, plan.measured, plan.steps[plan.measured].height, measured.error().error});
    }
    result.measurement = std::move(*measured);
    return pkg::Ok();
  };

  if (plan.steps.empty() || plan.measured >= plan.steps.size()) {
    return std::unexpected(
        ProcessFailure{ProcessFailure::kResize, 0, 0, pkg::Error("image work: empty plan")});
  }
  auto st = pool->Run(ctx, job, ImageWorkCost(data, !keep, plan));
  if (failure) return std::unexpected(std::move(*failure));
  if (!st) return std::unexpected(ProcessFailure{ProcessFailure::kCanceled, 0, 0, st.error()});
  return result;
}

}  // namespace domain::download_stuff
