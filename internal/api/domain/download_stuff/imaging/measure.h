// Measuring a derivative: decode its WebP bytes into a raster (libwebp), take
// its aspect ratio and its blur hash.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace imaging {

struct Measurement {
  double aspect_ratio = 0.0;  // width / height of the decoded raster
  std::string blur_hash;      // 3 x 4 components, 28 characters
};

// Decoding fails with the decoder's error ("image: unknown format or broken
// webp data"), the blur hash with the encoder's ("blurhash: ..."). Which step failed is
// told by MeasureStep below.
enum class MeasureStep { kDecode, kBlurHash };
struct MeasureError {
  MeasureStep step;
  pkg::Error error;
};

std::expected<Measurement, MeasureError> Measure(std::string_view webp);

}  // namespace imaging
