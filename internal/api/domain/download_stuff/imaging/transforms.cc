/*
 * Chains the operations of Image into whole transforms, stopping at the first step that fails and
 * tagging its error with that step. ConvertToWebp reads the bytes and hands the image to
 * EncodeWebp; Resize reads them, takes a smaller or larger copy from Scaled and encodes that.
 * Sizes that cannot work are refused here, before the image is changed or copied.
 */
#include "internal/api/domain/download_stuff/imaging/transforms.h"

namespace imaging {
namespace {

std::unexpected<TransformError> Failed(Step step, pkg::Error error) {
  return std::unexpected(TransformError{step, std::move(error)});
}

}  // namespace

uint64_t ScaledWidth(uint64_t w, uint64_t h, uint64_t height) {
  if (h == 0) return 0;
  const double width =
      static_cast<double>(w) / static_cast<double>(h) * static_cast<double>(height);
  // The quotient is rounded to a double before it is multiplied, so regrouping the terms could
  // move a result near a whole number by one column.
  return static_cast<uint64_t>(width);
}

// For 2000 x 1500, 3000000 pixels, this gives 18000000 bytes.
uint64_t EncodeWebpBytes(uint64_t pixels) { return pixels * 6; }

TransformResult<std::string> EncodeWebp(Image& image) {
  // One side over the limit is enough to refuse; a side exactly at it passes.
  if (image.width() > kWebpMaxDimension || image.height() > kWebpMaxDimension) {
    return Failed(Step::kSetFormat,
                  UnusableImageError(
                      "cannot convert image to webp: " + std::to_string(image.width()) + " x " +
                      std::to_string(image.height()) + " pixels is larger than webp allows"));
  }
  if (auto st = image.SetFormat("webp"); !st) return Failed(Step::kSetFormat, st.error());
  auto bytes = image.Encode();
  if (!bytes) return Failed(Step::kEncode, bytes.error());
  return std::move(*bytes);
}

TransformResult<Image> Scaled(const Image& source, uint64_t height) {
  const uint64_t width = ScaledWidth(source.width(), source.height(), height);
  // A source without rows ends here too, as ScaledWidth returns 0 for it.
  if (width == 0 || height == 0) {
    return Failed(Step::kResize,
                  UnusableImageError("cannot resize image to " + std::to_string(width) + " x " +
                                     std::to_string(height) + " pixels"));
  }
  // Scaling happens on a copy, so the const source keeps its size and can serve further heights.
  auto copy = source.Clone();
  if (!copy) return Failed(Step::kResize, copy.error());
  if (auto st = copy->AdaptiveResize(width, height); !st) return Failed(Step::kResize, st.error());
  return std::move(*copy);
}

TransformResult<std::string> ConvertToWebp(std::string_view data) {
  auto image = Image::Read(data);
  if (!image) return Failed(Step::kRead, image.error());
  return EncodeWebp(*image);
}

TransformResult<std::string> Resize(std::string_view data, uint64_t height) {
  auto image = Image::Read(data);
  if (!image) return Failed(Step::kRead, image.error());
  auto scaled = Scaled(*image, height);
  // Scaled has already tagged this error with its step, so it is passed on rather than wrapped
  // again.
  if (!scaled) return std::unexpected(std::move(scaled.error()));
  auto bytes = scaled->Encode();
  if (!bytes) return Failed(Step::kEncode, bytes.error());
  return std::move(*bytes);
}

}  // namespace imaging
