// The byte-to-byte transforms of the image pipeline without logging or
// tracing (the pipeline's Transforms add those), and the steps they are made
// of. Errors tell the step that failed, so that callers can log it with their
// own text; the error contract is that of image.h.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal/api/domain/download_stuff/imaging/image.h"
#include "pkg/core/error.h"

namespace imaging {

// The width of an image of w x h pixels scaled to `height` rows: (w / h) as
// doubles, times height as a double, truncated toward zero. 0 when h is 0.
// 1920 x 1080 -> 128 gives 227; 1000 x 300 -> 32 gives 106; 20 x 1000 -> 32 gives 0.
uint64_t ScaledWidth(uint64_t w, uint64_t h, uint64_t height);

// The step of a transform that failed.
enum class Step { kRead, kSetFormat, kResize, kEncode };
struct TransformError {
  Step step;
  pkg::Error error;
};
template <class T>
using TransformResult = std::expected<T, TransformError>;

// `image` encoded as WebP with the library's default settings. An image
// wider or higher than WebP allows is refused as unusable (kSetFormat).
TransformResult<std::string> EncodeWebp(Image& image);

// Bytes of memory that EncodeWebp of an image of that many pixels holds
// beside the image: libwebp's own picture (4 bytes a pixel), its YUV 4:2:0
// copy (1.5) and the encoder's state; 6 a pixel covers what was measured
// (5.9 for a 2000 x 1500 gradient).
uint64_t EncodeWebpBytes(uint64_t pixels);

// A copy of `source` scaled to `height` rows and ScaledWidth columns. A 0
// height or computed width is refused before the library scales (kResize).
TransformResult<Image> Scaled(const Image& source, uint64_t height);

// `data` re-encoded as WebP. Empty input fails without calling the library.
TransformResult<std::string> ConvertToWebp(std::string_view data);

// `data` scaled to `height` rows, encoded in the format it was read in.
TransformResult<std::string> Resize(std::string_view data, uint64_t height);

}  // namespace imaging
