/*
 * Describes, prices and runs image work on a shared pool. The single transforms go through
 * RunStep, one pool job for each library call. Process instead reserves memory by ImageWorkCost,
 * runs a whole ImageJob as one pool job and reads its outcome afterwards. Plans name sources by
 * step index, so a step may refer only to steps before it.
 */
#include "internal/api/domain/download_stuff/image_work.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "internal/api/domain/download_stuff/image_job.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "pkg/core/strings.h"

namespace domain::download_stuff {
namespace {

// Runs one library step as a job of the image work pool; a failed step is
// logged with its line and its error returned.
pkg::Result<std::string> RunStep(
    imaging::WorkPool& pool, const pkg::Context& ctx, const pkg::logger::Logger& log,
    const std::function<imaging::TransformResult<std::string>()>& step) {
  // Empty until the job has run. The closure fills it by reference, so pool.Run has to return
  // after the closure is done.
  std::optional<imaging::TransformResult<std::string>> out;
  auto st = pool.Run(ctx, [&] {
    out = step();
    // Ok even when the step failed, so a bad `st` means that the pool did not complete the job,
    // and `out` is read only after `st` has proved good.
    return pkg::Ok();
  });
  if (!st) return pkg::Fail(st.error());
  if (!*out) {
    LogFailedStep(log, out->error());
    return pkg::Fail(out->error().error);
  }
  return std::move(**out);
}

// `from` starts at the original and rises by one: {128, 64, 32} gives sources -1, 0, 1 and
// measured 2. The list must not be empty, or `measured` would wrap around.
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

// Must follow what ImageJob does, or the reservation no longer fits the work. For a 1920 x 1080
// upload with LogoPlan the derivatives are 227 x 128, 113 x 64 and 56 x 32: `pixels` is 29056 +
// 7232 + 1792 = 38080 and `largest` is 29056.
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
    // Sizes chain from the already rounded size of the source, as the scaling itself does.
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
  // Indexes into the heights above: 1 is 148 and 4 is 625. They have to change with that list.
  plan.measured = vertical ? 1 : 4;
  return plan;
}

ImageWork::ImageWork(pkg::logger::Logger logger_, std::shared_ptr<imaging::WorkPool> pool_)
    : logger(std::move(logger_)),
      pool(std::move(pool_)),
      tracer(pkg::tracing::GetTracer("domain")) {}

pkg::Result<std::string> ImageWork::convertToWEBP(const pkg::Context& ctx,
                                                  std::string_view data) const {
  // Opened before the pool is asked, so the span also covers any wait for a slot.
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
  // A kept upload is not decoded here, so a broken WebP passes and fails at its first resize.
  if (mime_type == kWebpMimeType) {
    return PreparedOriginal{std::move(data), std::string(pkg::FileExtension(file_name)),
                            std::string(mime_type)};
  }
  auto webp = convertToWEBP(ctx, data);
  if (!webp) return pkg::Fail(webp.error());
  return PreparedOriginal{std::move(*webp), ".webp", std::string(kWebpMimeType)};
}

std::expected<imaging::Measurement, imaging::MeasureError> ImageWork::Measure(
    const pkg::Context& ctx, std::string_view webp) const {
  std::optional<std::expected<imaging::Measurement, imaging::MeasureError>> out;
  auto st = pool->Run(ctx, [&] {
    out = imaging::Measure(webp);
    return pkg::Ok();
  });
  // A pool failure is also reported as kDecode; the error, not the step, tells the two apart.
  if (!st) return std::unexpected(imaging::MeasureError{imaging::MeasureStep::kDecode, st.error()});
  return std::move(*out);
}

std::expected<ProcessedImage, ProcessFailure> ImageWork::Process(const pkg::Context& ctx,
                                                                 std::string_view file_name,
                                                                 std::string_view mime_type,
                                                                 std::string data,
                                                                 const DerivativePlan& plan) const {
  // ImageJob relies on this check: it indexes steps[0] and steps[measured] without one of its own.
  if (plan.steps.empty() || plan.measured >= plan.steps.size()) {
    return std::unexpected(
        ProcessFailure{ProcessFailure::kResize, 0, 0, pkg::Error("image work: empty plan")});
  }
  // Computed before `data` is moved into the job.
  const uint64_t cost = ImageWorkCost(data, mime_type != kWebpMimeType, plan);
  // Lives on this stack frame and borrows the context, the plan and the pool, so the pool's Run
  // must not return while the job is still running.
  ImageJob job(logger, tracer, *pool, ctx, file_name, mime_type, std::move(data), plan);
  const pkg::Status ran = pool->Run(
      ctx, [&job] { return job.Run(); }, cost);
  return std::move(job).Outcome(ran);
}

}  // namespace domain::download_stuff
