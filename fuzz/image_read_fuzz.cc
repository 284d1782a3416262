// Bytes uploaded as an image, through what decides whether they are one and
// what the image pipeline does with them: the header probe (Ping), reading
// (the decoder is named from the leading bytes), WebP encoding, scaling, and
// measuring a WebP (decoding with libwebp, BlurHash).
//
// The image library runs under limits of its own here (width, height, area,
// pixel memory, one thread), far below the service's, so that a hostile file
// costs little; scripts/fuzz adds a time and a memory limit per input.
//
// Properties: no crash, no hang; a refused read says why and counts as an
// unusable image; an image that is read has pixels and is one of the formats
// the leading bytes name; its WebP encoding is a WebP that measures to the
// same aspect ratio; a scaled copy has the asked height.
#include <wand/MagickWand.h>
#include <webp/decode.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

#include "internal/api/domain/download_stuff.h"
#include "internal/api/domain/download_stuff/imaging/image.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/measure.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "tools/image_sets.h"

namespace {

constexpr uint64_t kMaxSide = 4096;
constexpr uint64_t kMaxArea = 4ull << 20;     // pixels
constexpr uint64_t kEncodeArea = 1ull << 18;  // larger images are only read

void StartLibrary() {
  imaging::Genesis();
  SetMagickResourceLimit(WidthResource, kMaxSide);
  SetMagickResourceLimit(HeightResource, kMaxSide);
  SetMagickResourceLimit(AreaResource, kMaxArea);
  SetMagickResourceLimit(MemoryResource, 256ull << 20);
  SetMagickResourceLimit(MapResource, 256ull << 20);
  SetMagickResourceLimit(DiskResource, 0);
  imaging::SetLibraryThreads(1);
}

// A PNG with a chunk that declares more bytes than the input holds. libpng
// reserves an ancillary chunk's declared length (up to 2 GiB) before reading
// it and lets go when the input ends first: harmless address space in the
// service, but under AddressSanitizer each such reservation costs seconds, so
// the fuzzer would spend its time there. Such inputs are skipped.
bool PngChunkPastTheEnd(std::string_view bytes) {
  size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint64_t length =
        (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
    if (length + 12 > bytes.size() - at) return true;
    at += 12 + length;
  }
  return false;
}

bool IsImageType(std::string_view mime) {
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/webp" ||
         mime == "image/gif" || mime == "image/bmp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (StartLibrary(), true);
  (void)started;
  const std::string_view bytes = fuzz::AsText(data, size);
  const std::string_view sniffed = tools::SniffMimeType(bytes);

  if (sniffed == "image/png" && PngChunkPastTheEnd(bytes)) return 0;

  const auto declared = imaging::Image::Ping(bytes);
  if (!IsImageType(sniffed)) FUZZ_CHECK(declared.width == 0 && declared.height == 0);

  // libwebp and the BlurHash encoder on the raw bytes too. The service only
  // measures derivatives it made itself (at most a few hundred rows), so a
  // WebP declaring more pixels than that is not decoded here: libwebp would
  // allocate its whole raster up front.
  int webp_w = 0, webp_h = 0;
  if (sniffed == "image/webp" && WebPGetInfo(data, size, &webp_w, &webp_h) &&
      static_cast<uint64_t>(webp_w) * static_cast<uint64_t>(webp_h) <= kEncodeArea) {
    if (auto m = imaging::Measure(bytes)) FUZZ_CHECK(m->blur_hash.size() == 28);
  }

  auto image = imaging::Image::Read(bytes);
  if (!image) {
    FUZZ_CHECK(image.error().Text().starts_with("cannot read image: "));
    FUZZ_CHECK(image.error().Text().size() > sizeof("cannot read image: ") - 1);
    return 0;
  }
  FUZZ_CHECK(IsImageType(sniffed));
  const uint64_t w = image->width();
  const uint64_t h = image->height();
  FUZZ_CHECK(w > 0 && h > 0);
  FUZZ_CHECK(w <= kMaxSide && h <= kMaxSide);
  if (w * h > kEncodeArea) return 0;

  if (auto scaled = imaging::Scaled(*image, 16)) {
    FUZZ_CHECK(scaled->height() == 16);
  } else {
    FUZZ_CHECK(imaging::ScaledWidth(w, h, 16) == 0 || !scaled.error().error.Text().empty());
  }

  auto webp = imaging::EncodeWebp(*image);
  if (!webp) {
    FUZZ_CHECK(!webp.error().error.Text().empty());
    return 0;
  }
  FUZZ_CHECK(tools::SniffMimeType(*webp) == "image/webp");
  auto measured = imaging::Measure(*webp);
  FUZZ_CHECK(measured.has_value());
  FUZZ_CHECK(measured->blur_hash.size() == 28);
  const double ratio = static_cast<double>(w) / static_cast<double>(h);
  FUZZ_CHECK(std::fabs(measured->aspect_ratio - ratio) <= 1e-9 * ratio);
  return 0;
}
