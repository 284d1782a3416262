// A decoded image held by the image library, behind RAII.
//
// Every Image owns one library handle (a magick wand) and destroys it on every
// path. Errors carry a meaningful text: the library's reason when it gives
// one, otherwise what was being done ("cannot read image: refused by resource
// limits"). Errors caused by the input (not an image, cut, empty, 0 x 0,
// beyond the resource limits) wrap ErrUnusableImage() (unusable_image.h); the
// library's own internal failures (encoding, memory) do not.
//
// Thread safety: one Image is used by one thread at a time; distinct Images
// (clones included) may be used on different threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/domain/download_stuff/imaging/unusable_image.h"
#include "pkg/core/error.h"

struct _MagickWand;

namespace imaging {

// The largest width and height a WebP image can have.
inline constexpr uint64_t kWebpMaxDimension = 16383;

class Image {
 public:
  // Decodes `data`: JPEG, PNG, WebP, GIF or BMP, told by its leading bytes.
  // Empty input and any other content are refused before the library is
  // called; an image of width or height 0 is refused right after reading.
  // Of an animation (GIF, WebP) only the first frame is decoded and kept;
  // later frames are neither decoded nor checked. A WebP animation's first
  // frame is its whole canvas as shown (the frame composed onto it).
  static pkg::Result<Image> Read(std::string_view data);

  // Width and height declared by the image's header, without decoding its
  // pixels (of an animation: its first frame, a WebP's canvas); 0 x 0 when
  // the library cannot tell, and for a WebP beyond the library's limits
  // (which the library would decode whole to tell).
  struct Dimensions {
    uint64_t width = 0;
    uint64_t height = 0;
  };
  static Dimensions Ping(std::string_view data);
  // Bytes of pixel memory the library holds for an image of that many pixels.
  static uint64_t PixelBytes(uint64_t pixels);
  // Bytes of memory that reading `data`, an image (or first frame) of that
  // many pixels, holds at its peak: its pixels (PixelBytes) and, for WebP,
  // the picture libwebp decodes into a buffer of its own (4 bytes a pixel)
  // before the library copies it; twice that for a WebP animation, whose
  // decoder keeps the canvas before the frame too. Other formats may be read
  // colour-mapped, with an index a pixel beside the pixels: counted always.
  static uint64_t ReadBytes(std::string_view data, uint64_t pixels);

  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  uint64_t width() const;
  uint64_t height() const;

  // A copy that shares nothing mutable with this one.
  pkg::Result<Image> Clone() const;

  // Scales in place to exactly width x height (adaptive resize). A width or
  // height of 0 is refused before the library is called.
  pkg::Status AdaptiveResize(uint64_t width, uint64_t height);

  // Sets the output format ("webp"); later Encode calls write it.
  pkg::Status SetFormat(std::string_view format);
  // The image encoded in its current format (the one read unless SetFormat
  // changed it), with the library's default encoder settings. When the
  // library produces nothing, that is an error (not an empty buffer).
  pkg::Result<std::string> Encode();

 private:
  explicit Image(_MagickWand* wand) : wand_(wand) {}
  // Read's path for an animated WebP: libwebp decodes the first frame alone.
  static pkg::Result<Image> ReadFirstWebpFrame(std::string_view data);
  _MagickWand* wand_ = nullptr;
};

}  // namespace imaging
