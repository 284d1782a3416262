// Image files made on the fly for tests and benchmarks, so that no binary
// fixture is committed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace imaging::testing {

// A width x height image of `pattern` (an image library pseudo-image such as
// "gradient:red-blue", "plasma:fractal" or "xc:#336699") encoded as `format`
// ("JPEG", "PNG", "WEBP", "GIF") with `quality` (0: the library's default).
// Aborts the test program when the library fails.
std::string MakeImage(std::string_view format, uint64_t width, uint64_t height,
                      std::string_view pattern, unsigned quality = 0);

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

// The format the library detects in `data` ("WEBP", "PNG", ...), "" when unreadable.
std::string ImageFormat(std::string_view data);

// Peak resident memory of this process in bytes (VmHWM), and a reset of the
// peak to the current resident size.
uint64_t PeakRss();
void ResetPeakRss();

}  // namespace imaging::testing
