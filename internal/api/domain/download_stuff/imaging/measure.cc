/*
 * Decodes WebP bytes to packed RGB with libwebp and derives both the aspect ratio and the blur
 * hash from that one raster. A failure in either step ends the call, so a partly filled
 * Measurement is not returned.
 */
#include "internal/api/domain/download_stuff/imaging/measure.h"

#include <webp/decode.h>

#include <memory>

#include "internal/api/domain/download_stuff/imaging/blurhash.h"

namespace imaging {

std::expected<Measurement, MeasureError> Measure(std::string_view webp) {
  int width = 0;
  int height = 0;
  // libwebp allocates the raster, so it must go back through WebPFree, on the error returns too.
  std::unique_ptr<uint8_t, void (*)(void*)> rgb(
      WebPDecodeRGB(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &width, &height),
      WebPFree);
  if (rgb == nullptr || width <= 0 || height <= 0) {
    return std::unexpected(MeasureError{MeasureStep::kDecode,
                                        pkg::Error("image: unknown format or broken webp data")});
  }
  Measurement m;
  m.aspect_ratio = static_cast<double>(width) / static_cast<double>(height);
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  // Rows have no padding, so the stride is w * 3: a 227 x 128 raster has 681 bytes a row and 87168
  // in all.
  auto hash = EncodeBlurHash(std::span<const uint8_t>(rgb.get(), w * h * 3), w, h, w * 3);
  if (!hash) return std::unexpected(MeasureError{MeasureStep::kBlurHash, hash.error()});
  m.blur_hash = std::move(*hash);
  return m;
}

}  // namespace imaging
