#include "internal/api/domain/download_stuff/imaging/file_checks.h"

#include <array>
#include <cstdint>

namespace imaging {

namespace {

uint32_t Byte(std::string_view data, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(data[at]));
}
uint32_t U16(std::string_view data, size_t at) { return Byte(data, at) | Byte(data, at + 1) << 8; }
uint32_t U32(std::string_view data, size_t at) { return U16(data, at) | U16(data, at + 2) << 16; }

// The bits of a GIF frame's image data, which is split into blocks of at
// most 255 bytes, each after a byte that gives its length; codes are packed
// from the least significant bit up.
class GifCodes {
 public:
  GifCodes(std::string_view data, size_t at) : data_(data), at_(at) {}

  // The next code of `width` bits; false at the end of the data.
  bool Next(unsigned width, unsigned& code) {
    while (held_ < width) {
      if (block_left_ == 0) {
        if (at_ >= data_.size() || data_[at_] == 0) return false;
        block_left_ = Byte(data_, at_++);
      }
      if (at_ >= data_.size()) return false;
      bits_ |= Byte(data_, at_++) << held_;
      held_ += 8;
      --block_left_;
    }
    code = bits_ & ((1u << width) - 1);
    bits_ >>= width;
    held_ -= width;
    return true;
  }

 private:
  std::string_view data_;
  size_t at_;
  size_t block_left_ = 0;
  uint32_t bits_ = 0;
  unsigned held_ = 0;
};

}  // namespace

Image::Dimensions BmpDimensions(std::string_view data) {
  constexpr size_t kHeaderSizeAt = 14;  // after the 14-byte file header
  if (data.size() < kHeaderSizeAt + 4) return {};
  if (U32(data, kHeaderSizeAt) == 12) {
    return data.size() >= 22 ? Image::Dimensions{U16(data, 18), U16(data, 20)}
                             : Image::Dimensions{};
  }
  if (data.size() < 26) return {};
  const int64_t width = static_cast<int32_t>(U32(data, 18));
  const int64_t height = static_cast<int32_t>(U32(data, 22));
  if (width <= 0 || height == 0) return {};
  return {static_cast<uint64_t>(width), static_cast<uint64_t>(height < 0 ? -height : height)};
}

bool BmpSizeMismatch(std::string_view data) {
  constexpr size_t kFileSizeAt = 2;
  if (data.size() < kFileSizeAt + 4) return false;
  return U32(data, kFileSizeAt) < data.size();
}

GifFirstFrame CheckGifFirstFrame(std::string_view data, uint64_t max_pixels) {
  // "GIF89a", then the screen: width, height, flags (a colour table follows
  // when bit 7 is set; bits 0-2 give its size), background, aspect.
  constexpr size_t kScreenFlagsAt = 10;
  constexpr size_t kBlocksAt = 13;
  if (data.size() < kBlocksAt) return GifFirstFrame::kBroken;
  const uint32_t screen_flags = Byte(data, kScreenFlagsAt);
  auto table_size = [](uint32_t flags) { return uint64_t{1} << ((flags & 7) + 1); };
  size_t at = kBlocksAt + ((screen_flags & 0x80) != 0 ? 3 * table_size(screen_flags) : 0);
  // Up to the first image only extensions may come, each a label and its
  // blocks. The library skips other bytes one by one, and finds frames in
  // such files where this reading would not: a file that is not as the
  // format has it is broken here.
  for (;;) {
    if (at >= data.size()) return GifFirstFrame::kBroken;
    const char c = data[at++];
    if (c == ',') break;
    if (c != '!') return GifFirstFrame::kBroken;  // the trailer, or no block at all
    ++at;                                         // the extension's label
    while (at < data.size() && data[at] != 0) at += Byte(data, at) + 1;
    ++at;
  }
  // The image: left, top, width, height, flags (its own table as above).
  if (at + 9 > data.size()) return GifFirstFrame::kBroken;
  const uint64_t pixels = uint64_t{U16(data, at + 4)} * U16(data, at + 6);
  if (pixels > max_pixels) return GifFirstFrame::kWhole;  // the library's limits refuse it
  const uint32_t flags = Byte(data, at + 8);
  at += 9;
  // A frame without a table of its own has as many colours as the screen's
  // flags say, whether the screen's table is there or not.
  const uint64_t colors = table_size((flags & 0x80) != 0 ? flags : screen_flags);
  if ((flags & 0x80) != 0) at += 3 * colors;
  if (at >= data.size()) return GifFirstFrame::kBroken;
  // The colours' code size: 2 to 8 bits (a table has at most 256 colours).
  // The library takes other sizes too, and reads colours beyond the table
  // from them where this reading does not.
  const unsigned root_bits = Byte(data, at++);
  if (root_bits < 2 || root_bits > 8) return GifFirstFrame::kBroken;
  constexpr unsigned kMaxBits = 12;  // codes are at most 12 bits wide...

  // LZW: codes below `clear` are colours; every later code but the first
  // after a clear adds an entry, the code before it followed by the first
  // colour of this one. A code's colours are found from its last backwards.
  const unsigned clear = 1u << root_bits;
  const unsigned end = clear + 1;
  constexpr unsigned kEntries = 1u << kMaxBits;  // ...and the table this big
  std::array<uint16_t, kEntries> prefix{};
  std::array<uint16_t, kEntries> suffix{};
  std::array<uint16_t, kEntries + 1> colours{};  // of one code, last first
  GifCodes codes(data, at);
  unsigned width = root_bits + 1;
  unsigned next = end + 1;
  int previous = -1;
  uint16_t previous_first = 0;
  for (uint64_t seen = 0; seen < pixels;) {
    unsigned code;
    // The data ends, or names an end or a code the table does not hold,
    // before the frame's pixels are all there.
    if (!codes.Next(width, code) || code == end) return GifFirstFrame::kBroken;
    if (code == clear) {
      width = root_bits + 1;
      next = end + 1;
      previous = -1;
      continue;
    }
    size_t n = 0;
    unsigned c = code;
    if (code == next && previous >= 0) {
      // The entry this code adds: the previous code's colours and its first.
      colours[n++] = previous_first;
      c = static_cast<unsigned>(previous);
    } else if (code >= next) {
      return GifFirstFrame::kBroken;
    }
    while (c > end) {
      colours[n++] = suffix[c];
      c = prefix[c];
    }
    colours[n++] = static_cast<uint16_t>(c);
    for (size_t i = n; i-- > 0 && seen < pixels; ++seen) {
      if (colours[i] >= colors) return GifFirstFrame::kColourBeyondItsTable;
    }
    if (previous >= 0 && next < kEntries) {
      prefix[next] = static_cast<uint16_t>(previous);
      suffix[next] = static_cast<uint16_t>(c);
      ++next;
      if (next == (1u << width) && width < kMaxBits) ++width;
    }
    previous = static_cast<int>(code);
    previous_first = static_cast<uint16_t>(c);
  }
  return GifFirstFrame::kWhole;
}

}  // namespace imaging
