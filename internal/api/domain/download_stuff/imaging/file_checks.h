// What an image file's own headers say, read before the image library sees
// the file: the library leaks its read state (about 20 KB a time) on some of
// the files it refuses, so those are refused here, with the library's reason,
// instead. Private to the imaging target (image.cc).
#pragma once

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
// the library reads the file; only its width x height pixels count. The
// library refuses a frame that names a colour beyond its colour table
// ("invalid colormap index") or whose data breaks off before its pixels are
// all there ("corrupt image").
enum class GifFirstFrame {
  kWhole,
  kColourBeyondItsTable,
  kBroken,
  // No frame, or one whose code size the library judges itself.
  kLeftToTheLibrary,
};
GifFirstFrame CheckGifFirstFrame(std::string_view data);

}  // namespace imaging
