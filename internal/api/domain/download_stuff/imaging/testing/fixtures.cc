/*
 * Builds encoded test images with ImageMagick's wand API and reads size, colour, frame count and
 * format back out of encoded bytes. Images pass between the functions as plain byte strings, so
 * the output of any builder can go straight to a reader, and an animation can first be damaged in
 * place. A library failure while making an image or animation ends the process through Die,
 * whereas the readers answer unreadable bytes with a zero or empty value. The PNG with the
 * oversized header is put together by hand from chunks with zlib, without a wand.
 */
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"

#include <wand/MagickWand.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace imaging::testing {
namespace {

// Callers need no cleanup after it and no return path: abort ends the process, so the wand and the
// exception text are left unreleased.
[[noreturn]] void Die(MagickWand* wand, std::string_view what) {
  ExceptionType severity;
  char* text = MagickGetException(wand, &severity);
  // The precision argument bounds the read, because a string_view need not end in a zero byte.
  std::fprintf(stderr, "fixture %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               text ? text : "");
  std::abort();
}

// Most significant byte first, as PNG stores its integers: 1920 (0x780) becomes 00 00 07 80.
void AppendBigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length field counts the data alone, while the checksum covers type and data together. An
// empty IEND chunk therefore has length 0, a checksum over its four letters, and 12 bytes in all.
void AppendChunk(std::string& out, std::string_view type, std::string_view data) {
  AppendBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  AppendBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}

}  // namespace

std::string MakeImage(std::string_view format, uint64_t width, uint64_t height,
                      std::string_view pattern, unsigned quality) {
  MagickWand* wand = NewMagickWand();
  // The size has to be set before the read, since a pseudo-image such as a gradient has no
  // dimensions of its own.
  MagickSetSize(wand, width, height);
  if (MagickReadImage(wand, std::string(pattern).c_str()) == MagickFalse) Die(wand, pattern);
  if (MagickSetImageFormat(wand, std::string(format).c_str()) == MagickFalse) Die(wand, format);
  if (quality > 0) MagickSetImageCompressionQuality(wand, quality);
  size_t length = 0;
  unsigned char* blob = MagickGetImageBlob(wand, &length);
  if (blob == nullptr) Die(wand, "encode");
  // Copied by length, as encoded bytes may contain zeros, and before the library's buffer is
  // released.
  std::string out(reinterpret_cast<char*>(blob), length);
  MagickRelinquishMemory(blob);
  DestroyMagickWand(wand);
  return out;
}

std::string MakeAnimation(std::string_view format, uint64_t width, uint64_t height,
                          const std::vector<std::string>& patterns) {
  MagickWand* all = NewMagickWand();
  for (const std::string& pattern : patterns) {
    MagickWand* frame = NewMagickWand();
    MagickSetSize(frame, width, height);
    if (MagickReadImage(frame, pattern.c_str()) == MagickFalse) Die(frame, pattern);
    // The library adds a clone of the frame, which is why the frame's own wand can be destroyed
    // right after.
    MagickAddImage(all, frame);
    DestroyMagickWand(frame);
  }
  MagickResetIterator(all);
  if (MagickSetFormat(all, std::string(format).c_str()) == MagickFalse) Die(all, format);
  // The library's animation writers copy every frame; beyond the memory the
  // service allows they would drop frames without a word, so they may spill
  // to disk (temporary files, removed with the wand) while the fixture is made.
  const MagickSizeType disk = GetMagickResourceLimit(DiskResource);
  SetMagickResourceLimit(DiskResource, ~MagickSizeType{0});
  size_t length = 0;
  unsigned char* blob = MagickGetImagesBlob(all, &length);
  // The limit is process-wide, so it is put back before the result is checked, on success and
  // failure alike.
  SetMagickResourceLimit(DiskResource, disk);
  if (blob == nullptr) Die(all, "encode animation");
  std::string out(reinterpret_cast<char*>(blob), length);
  MagickRelinquishMemory(blob);
  DestroyMagickWand(all);
  return out;
}

std::string DamageAfterFirstFrame(std::string_view format, std::string animation) {
  if (format == "GIF") {
    animation.resize(animation.size() / 2);
    return animation;
  }
  // A WebP animation is a sequence of "ANMF" chunks: 8 bytes of chunk
  // header, 16 of frame header, then the frame's own "VP8 " or "VP8L" chunk
  // (8 bytes of header; the compressed picture's first 10 bytes tell its
  // size, which the container's parser checks). What follows is garbage now.
  const size_t first = animation.find("ANMF");
  // The search resumes 4 bytes on, past the first tag. A missing first chunk carries npos through,
  // so the single check below covers both cases.
  const size_t second = first == std::string::npos ? first : animation.find("ANMF", first + 4);
  if (second == std::string::npos) {
    std::fprintf(stderr, "fixture: no second frame in the animation\n");
    std::abort();
  }
  // With the second chunk at offset 1000, bytes 1042 to 1081 are overwritten. The file keeps its
  // length, so the sizes stated in the container still add up.
  const size_t from = second + 8 + 16 + 8 + 10;
  for (size_t i = from; i < from + 40 && i < animation.size(); ++i) animation[i] = '\xFF';
  return animation;
}

std::string PngBomb(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  AppendBigEndian(ihdr, width);
  AppendBigEndian(ihdr, height);
  // The explicit length keeps the zero bytes of the literal. With two 4-byte dimensions these 5
  // bytes make up the 13 that IHDR requires.
  ihdr.append(std::string("\x08\x02\x00\x00\x00", 5));  // 8-bit RGB, no interlace
  AppendChunk(png, "IHDR", ihdr);
  // The first rows, all zero, deflated; the rest of the image is missing.
  std::string rows(64 * 1024, '\0');
  std::string packed(compressBound(rows.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the compressed length, to which the buffer
  // is then trimmed.
  uLongf packed_size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(rows.data()), rows.size());
  packed.resize(packed_size);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", "");
  return png;
}

Size ImageSize(std::string_view data) {
  MagickWand* wand = NewMagickWand();
  Size size;
  // Empty input is ruled out before the library is called; a failed read leaves the size at 0 x 0.
  if (!data.empty() && MagickReadImageBlob(wand, data.data(), data.size()) != MagickFalse) {
    size = {MagickGetImageWidth(wand), MagickGetImageHeight(wand)};
  }
  DestroyMagickWand(wand);
  return size;
}

Rgb PixelColor(std::string_view data, uint64_t x, uint64_t y) {
  MagickWand* wand = NewMagickWand();
  Rgb rgb;
  if (!data.empty() && MagickReadImageBlob(wand, data.data(), data.size()) != MagickFalse) {
    PixelWand* pixel = NewPixelWand();
    // Reset and then next puts the wand on the first frame, so that is where an animation is
    // sampled.
    MagickResetIterator(wand);
    MagickNextImage(wand);
    if (MagickGetImagePixelColor(wand, static_cast<ssize_t>(x), static_cast<ssize_t>(y), pixel) !=
        MagickFalse) {
      // Channels arrive as 0.0 to 1.0; adding 0.5 rounds to nearest instead of truncating, so 0.5
      // gives 127.5 + 0.5 = 128.
      auto channel = [](double v) { return static_cast<unsigned>(v * 255.0 + 0.5); };
      rgb = {channel(PixelGetRed(pixel)), channel(PixelGetGreen(pixel)),
             channel(PixelGetBlue(pixel))};
    }
    DestroyPixelWand(pixel);
  }
  DestroyMagickWand(wand);
  return rgb;
}

size_t FrameCount(std::string_view data) {
  MagickWand* wand = NewMagickWand();
  size_t frames = 0;
  if (!data.empty() && MagickReadImageBlob(wand, data.data(), data.size()) != MagickFalse) {
    frames = MagickGetNumberImages(wand);
  }
  DestroyMagickWand(wand);
  return frames;
}

std::string ImageFormat(std::string_view data) {
  MagickWand* wand = NewMagickWand();
  std::string format;
  // A ping reads the image's attributes without its pixels, so a detected format does not prove
  // that the picture decodes.
  if (!data.empty() && MagickPingImageBlob(wand, data.data(), data.size()) != MagickFalse) {
    char* f = MagickGetImageFormat(wand);
    if (f != nullptr) {
      format = f;
      MagickRelinquishMemory(f);
    }
  }
  DestroyMagickWand(wand);
  return format;
}

}  // namespace imaging::testing
