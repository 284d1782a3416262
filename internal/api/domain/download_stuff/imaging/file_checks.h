// What an image file's own headers say, read before the image library sees
// the file: the library leaks its read state (about 20 KB a time) on some of
// the files it refuses, so those are refused here, with the library's reason,
// instead. Private to the imaging target (image.cc).
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/api/domain/download_stuff/imaging/image.h"

namespace imaging {

// A BMP's size as its header declares it, read as the library reads it: the
// core header (12 bytes) holds two unsigned 16-bit values, a header of any
// other size two signed 32-bit values, the height negative for rows stored
// top-down. 0 x 0 for a file too short to tell or with no pixels.
Image::Dimensions BmpDimensions(std::string_view data);

// Whether a BMP's file header declares fewer bytes than the file has, or
// none (a size of 0): the library refuses such a file ("length and filesize
// do not match").
bool BmpSizeMismatch(std::string_view data);

// What the first frame of a GIF holds, found and decoded (its LZW codes) as
// the format has it; only its width x height pixels count. The library
// refuses a frame that names a colour beyond its colour table ("invalid
// colormap index") and one whose data breaks off before its pixels are all
// there ("corrupt image"). It also reads files that are not as the format
// has them (bytes between blocks, code sizes other than 2 to 8 bits) in ways
// of its own, which lead to the same refusal: those are broken here.
enum class GifFirstFrame {
  kWhole,
  kColourBeyondItsTable,
  kBroken,
};
// A frame of more than `max_pixels` (the library's limit) is not decoded
// here, and counts as whole: the library refuses it by its size.
GifFirstFrame CheckGifFirstFrame(std::string_view data, uint64_t max_pixels);

}  // namespace imaging
