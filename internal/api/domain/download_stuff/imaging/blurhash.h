// BlurHash encoder: a short text that describes an image's colours as a few
// cosine components (DC plus AC), in a base-83 alphabet.
//
// The algorithm follows the published reference: sRGB components to linear
// light, each factor the mean of pixel x basis (basis scaled by 2 for AC), DC
// written as sRGB 8-bit triples in 4 characters, the AC components quantised
// (square-root companding, 19 levels) against the maximum absolute value of
// all AC components, that maximum quantised in one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/core/error.h"

namespace imaging {

// Components used by the service: 3 horizontally, 4 vertically (28 characters).
inline constexpr int kBlurHashX = 3;
inline constexpr int kBlurHashY = 4;

// Encodes an 8-bit RGB raster (`stride` bytes between rows, 3 bytes per
// pixel) with x_components x y_components (1 to 9 each). The hash is
// 4 + 2 * x * y characters long. Fails on an empty raster, a buffer shorter
// than the dimensions need, or components out of range.
pkg::Result<std::string> EncodeBlurHash(std::span<const uint8_t> rgb, size_t width, size_t height,
                                        size_t stride, int x_components = kBlurHashX,
                                        int y_components = kBlurHashY);

}  // namespace imaging
