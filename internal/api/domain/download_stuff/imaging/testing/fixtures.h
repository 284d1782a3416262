// Image files made on the fly for tests and benchmarks, so that no binary
// fixture is committed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imaging::testing {

// A width x height image of `pattern` (an image library pseudo-image such as
// "gradient:red-blue", "plasma:fractal" or "xc:#336699") encoded as `format`
// ("JPEG", "PNG", "WEBP", "GIF") with `quality` (0: the library's default).
// Aborts the test program when the library fails.
std::string MakeImage(std::string_view format, uint64_t width, uint64_t height,
                      std::string_view pattern, unsigned quality = 0);

// An animation of `format` ("GIF" or "WEBP") with one width x height frame
// per pattern, in order.
std::string MakeAnimation(std::string_view format, uint64_t width, uint64_t height,
                          const std::vector<std::string>& patterns);

// `animation` (of MakeAnimation) with its later frames damaged and the first
// left whole: a GIF is cut halfway (its first frame must be the smaller part),
// a WebP's second frame gets garbage where its compressed picture begins.
// A reader that decodes more than the first frame fails on it.
std::string DamageAfterFirstFrame(std::string_view format, std::string animation);

// A small PNG whose header declares width x height RGB pixels while its data
// holds almost nothing: a decompression bomb.
std::string PngBomb(uint32_t width, uint32_t height);

// The width and height of encoded image bytes as the library reads them
// (0 x 0 when unreadable).
struct Size {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const Size&) const = default;
};
Size ImageSize(std::string_view data);

// The colour of the pixel at x, y of encoded image bytes, 0-255 a channel.
struct Rgb {
  unsigned red = 0, green = 0, blue = 0;
};
Rgb PixelColor(std::string_view data, uint64_t x, uint64_t y);

// How many frames the library reads from encoded image bytes.
size_t FrameCount(std::string_view data);

// The format the library detects in `data` ("WEBP", "PNG", ...), "" when unreadable.
std::string ImageFormat(std::string_view data);

}  // namespace imaging::testing
