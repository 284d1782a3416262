/*
 * Projects a raster onto cosine waves and writes the resulting factors as base-83 text. Pixel
 * bytes go through a linear-light table into per-row sums, those into the factors, and the scaled
 * factors into digits. The order of writing is part of the format: component counts, AC maximum,
 * DC, then the AC factors, which are quantised against the maximum as written. No state outlives a
 * call.
 */
#include "internal/api/domain/download_stuff/imaging/blurhash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace imaging {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes exactly `digits` characters, highest digit first, padded with "0"; 100 in two digits is 1
// * 83 + 17, "1H". `value` must not be negative, and anything beyond the digits is lost. The
// callers stay within range: an AC triple is at most 6858, below 83 * 83 = 6889.
void AppendBase83(std::string& out, int64_t value, int digits) {
  for (int i = 1; i <= digits; ++i) {
    int64_t divisor = 1;
    for (int k = 0; k < digits - i; ++k) divisor *= 83;
    out.push_back(kAlphabet[static_cast<size_t>((value / divisor) % 83)]);
  }
}

double SrgbToLinear(int value) {
  const double v = value / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

int LinearToSrgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  if (v <= 0.0031308) return static_cast<int>(v * 12.92 * 255 + 0.5);
  return static_cast<int>((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5);
}

// The sign is taken off and put back because `std::pow` gives NaN for a negative base with a
// fractional exponent; -0.25 with 0.5 gives -0.5.
double SignPow(double value, double exponent) {
  return std::copysign(std::pow(std::abs(value), exponent), value);
}

struct Factor {
  double r = 0, g = 0, b = 0;
};

}  // namespace

pkg::Result<std::string> EncodeBlurHash(std::span<const uint8_t> rgb, size_t width, size_t height,
                                        size_t stride, int x_components, int y_components) {
  if (x_components < 1 || x_components > 9 || y_components < 1 || y_components > 9) {
    return pkg::Fail("blurhash: components out of range (1 to 9)");
  }
  // Must come before the size check, where `height - 1` would wrap around for 0.
  if (width == 0 || height == 0) return pkg::Fail("blurhash: empty image");
  if (stride < width * 3 || rgb.size() < stride * (height - 1) + width * 3) {
    return pkg::Fail("blurhash: raster shorter than its dimensions");
  }

  std::array<double, 256> linear;
  for (int i = 0; i < 256; ++i) linear[static_cast<size_t>(i)] = SrgbToLinear(i);
  // Basis cosines per component and coordinate.
  std::vector<double> cos_x(static_cast<size_t>(x_components) * width);
  std::vector<double> cos_y(static_cast<size_t>(y_components) * height);
  for (int c = 0; c < x_components; ++c) {
    for (size_t x = 0; x < width; ++x) {
      cos_x[c * width + x] =
          std::cos(std::numbers::pi * c * static_cast<double>(x) / static_cast<double>(width));
    }
  }
  for (int c = 0; c < y_components; ++c) {
    for (size_t y = 0; y < height; ++y) {
      cos_y[c * height + y] =
          std::cos(std::numbers::pi * c * static_cast<double>(y) / static_cast<double>(height));
    }
  }

  // Factor (cx, cy) is at index cy * x_components + cx.
  std::vector<Factor> factors(static_cast<size_t>(x_components * y_components));
  // Sums one row over x first, so that the vertical cosine is applied once per row instead of once
  // per pixel.
  std::vector<Factor> row(static_cast<size_t>(x_components));
  for (size_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), Factor{});
    const uint8_t* p = rgb.data() + y * stride;
    for (size_t x = 0; x < width; ++x, p += 3) {
      const double r = linear[p[0]], g = linear[p[1]], b = linear[p[2]];
      for (int cx = 0; cx < x_components; ++cx) {
        const double basis = cos_x[cx * width + x];
        row[cx].r += basis * r;
        row[cx].g += basis * g;
        row[cx].b += basis * b;
      }
    }
    for (int cy = 0; cy < y_components; ++cy) {
      const double basis = cos_y[cy * height + y];
      for (int cx = 0; cx < x_components; ++cx) {
        Factor& f = factors[cy * x_components + cx];
        f.r += basis * row[cx].r;
        f.g += basis * row[cx].g;
        f.b += basis * row[cx].b;
      }
    }
  }
  const double scale = 1.0 / (static_cast<double>(width) * static_cast<double>(height));
  for (size_t i = 0; i < factors.size(); ++i) {
    const double normalisation = i == 0 ? 1.0 : 2.0;
    factors[i].r *= normalisation * scale;
    factors[i].g *= normalisation * scale;
    factors[i].b *= normalisation * scale;
  }

  std::string hash;
  hash.reserve(4 + 2 * factors.size());
  AppendBase83(hash, (x_components - 1) + (y_components - 1) * 9, 1);

  double maximum = 1.0;
  if (factors.size() > 1) {
    double actual = 0.0;
    for (size_t i = 1; i < factors.size(); ++i) {
      actual = std::max(
          {actual, std::abs(factors[i].r), std::abs(factors[i].g), std::abs(factors[i].b)});
    }
    // Capped at 82 to fit one digit. An actual maximum of 0.25 gives floor(41.5 - 0.5) = 41, and
    // 42 / 166 = 0.253 is used from here on. The + 1 keeps the divisor above zero for a flat
    // image.
    const int quantised =
        static_cast<int>(std::max(0.0, std::min(82.0, std::floor(actual * 166 - 0.5))));
    maximum = (quantised + 1) / 166.0;
    AppendBase83(hash, quantised, 1);
  } else {
    AppendBase83(hash, 0, 1);
  }

  const Factor& dc = factors[0];
  AppendBase83(hash,
               (static_cast<int64_t>(LinearToSrgb(dc.r)) << 16) +
                   (static_cast<int64_t>(LinearToSrgb(dc.g)) << 8) + LinearToSrgb(dc.b),
               4);
  // Maps -maximum to 0, zero to 9 and +maximum to 18. The clamp is needed because the rounded
  // maximum can be slightly below the real one.
  auto quantise = [maximum](double v) {
    return static_cast<int64_t>(
        std::max(0.0, std::min(18.0, std::floor(SignPow(v / maximum, 0.5) * 9 + 9.5))));
  };
  for (size_t i = 1; i < factors.size(); ++i) {
    AppendBase83(
        hash,
        quantise(factors[i].r) * 19 * 19 + quantise(factors[i].g) * 19 + quantise(factors[i].b), 2);
  }
  return hash;
}

}  // namespace imaging
