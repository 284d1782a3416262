#include "internal/api/domain/download_stuff/imaging/image.h"

#include <wand/MagickWand.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <memory>
#include <string>
#include <utility>

#include "internal/api/domain/download_stuff/imaging/file_checks.h"
#include "tools/image_sets.h"

namespace imaging {
namespace {

// The library's reason for the wand's last failure; when it gives none, a
// text that says at least what kind of failure it was.
std::string Reason(MagickWand* wand) {
  ExceptionType severity = UndefinedException;
  char* description = MagickGetException(wand, &severity);
  std::string text = description != nullptr ? description : "";
  if (description != nullptr) MagickRelinquishMemory(description);
  MagickClearException(wand);
  if (!text.empty()) return text;
  if (severity == ResourceLimitError || severity == ResourceLimitFatalError ||
      severity == ResourceLimitWarning) {
    return "refused by resource limits";
  }
  return "the image library gave no reason";
}

pkg::Error Unusable(std::string text) { return UnusableImageError(std::move(text)); }

// Read with the library, an image file names its first frame with this
// subimage selector: the decoders of animated formats (GIF) then stop after
// it instead of decoding every frame and keeping them all.
constexpr const char* kFirstFrameOnly = "[0]";

// libwebp's view of a WebP's header: whether it is an animation, whether it
// has alpha. False when the header cannot be read.
bool WebpFeatures(std::string_view data, WebPBitstreamFeatures& features) {
  return WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features) ==
         VP8_STATUS_OK;
}

bool IsAnimatedWebp(std::string_view data) {
  WebPBitstreamFeatures features;
  return WebpFeatures(data, features) && features.has_animation;
}

// The library's decoder for `data`, named from the content's leading bytes;
// nullptr when they are not those of a JPEG, PNG, WebP, GIF or BMP image.
// Left to itself the library picks among all of its decoders by content,
// vector and script formats included (an SVG, for one, may pull in other
// files of this machine); naming the decoder before reading keeps uploads to
// the raster formats.
const char* DecoderFor(std::string_view data) {
  static constexpr std::pair<std::string_view, const char*> kDecoders[] = {
      {"image/jpeg", "JPEG"}, {"image/png", "PNG"}, {"image/webp", "WEBP"},
      {"image/gif", "GIF"},   {"image/bmp", "BMP"},
  };
  const std::string_view mime = tools::SniffMimeType(data);
  for (const auto& [type, decoder] : kDecoders) {
    if (type == mime) return decoder;
  }
  return nullptr;
}

// A WebP whose header declares more pixels than the library's limits allow:
// the library hands WebP to libwebp, which allocates and decodes the whole
// picture before the library checks its limits, so that a few hundred bytes
// declaring 16383 x 16383 pixels would cost a gigabyte. The header is read
// (cheaply, by libwebp) and checked first. The refusal's text, else "".
std::string WebpBeyondLimits(std::string_view data) {
  int w = 0;
  int h = 0;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h)) return {};
  const auto width = static_cast<MagickSizeType>(w);
  const auto height = static_cast<MagickSizeType>(h);
  if (width <= GetMagickResourceLimit(WidthResource) &&
      height <= GetMagickResourceLimit(HeightResource) &&
      width * height <= GetMagickResourceLimit(AreaResource)) {
    return {};
  }
  return std::to_string(width) + " x " + std::to_string(height) +
         " pixels is beyond the resource limits";
}

}  // namespace

pkg::Result<Image> Image::Read(std::string_view data) {
  if (data.empty()) return pkg::Fail(Unusable("cannot read image: empty input"));
  const char* decoder = DecoderFor(data);
  if (decoder == nullptr) {
    return pkg::Fail(Unusable("cannot read image: not a JPEG, PNG, WebP, GIF or BMP image"));
  }
  if (std::string_view(decoder) == "WEBP") {
    if (std::string beyond = WebpBeyondLimits(data); !beyond.empty()) {
      return pkg::Fail(Unusable("cannot read image: " + beyond));
    }
    // The library's reader decodes every frame of an animated WebP (and
    // holds them all) before a subimage selector drops the rest.
    if (IsAnimatedWebp(data)) return ReadFirstWebpFrame(data);
  }
  // The library leaks its read state (about 20 KB) on these refusals of a
  // BMP or a GIF: they are made here instead (file_checks.h).
  if (std::string_view(decoder) == "BMP" && BmpSizeMismatch(data)) {
    return pkg::Fail(Unusable("cannot read image: length and filesize do not match"));
  }
  if (std::string_view(decoder) == "GIF") {
    switch (CheckGifFirstFrame(data, GetMagickResourceLimit(AreaResource))) {
      case GifFirstFrame::kColourBeyondItsTable:
        return pkg::Fail(Unusable("cannot read image: invalid colormap index"));
      case GifFirstFrame::kBroken: return pkg::Fail(Unusable("cannot read image: corrupt image"));
      case GifFirstFrame::kWhole: break;
    }
  }
  Image image(NewMagickWand());
  if (image.wand_ == nullptr) return pkg::Fail("cannot read image: no memory for a magick wand");
  MagickSetFormat(image.wand_, decoder);
  MagickSetFilename(image.wand_, kFirstFrameOnly);
  if (MagickReadImageBlob(image.wand_, data.data(), data.size()) == MagickFalse) {
    return pkg::Fail(Unusable("cannot read image: " + Reason(image.wand_)));
  }
  // The wand's format would also choose the encoder; the image's own format
  // (the one read, or the one SetFormat gives) is to choose it.
  MagickSetFormat(image.wand_, "");
  // A file cut inside its header can be read as a 0 x 0 image without any
  // error; encoding such an image aborts the process, so it ends here.
  if (image.width() == 0 || image.height() == 0) {
    return pkg::Fail(Unusable("cannot read image: the image has no pixels (0 x 0)"));
  }
  return image;
}

Image::Dimensions Image::Ping(std::string_view data) {
  Dimensions d;
  const char* decoder = data.empty() ? nullptr : DecoderFor(data);
  if (decoder == nullptr) return d;
  if (std::string_view(decoder) == "WEBP") {
    // The library would decode the whole picture to tell its size; the
    // header says it.
    int w = 0;
    int h = 0;
    if (!WebpBeyondLimits(data).empty() ||
        !WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h)) {
      return d;
    }
    return {static_cast<uint64_t>(w), static_cast<uint64_t>(h)};
  }
  // The library's ping of a BMP leaks its read state (about 30 KB) on the
  // files it refuses for their declared size; the header is simple enough to
  // read here (as the library reads it, file_checks.h).
  if (std::string_view(decoder) == "BMP") return BmpDimensions(data);
  MagickWand* wand = NewMagickWand();
  if (wand == nullptr) return d;
  MagickSetFormat(wand, decoder);
  MagickSetFilename(wand, kFirstFrameOnly);
  if (MagickPingImageBlob(wand, data.data(), data.size()) != MagickFalse) {
    d = {MagickGetImageWidth(wand), MagickGetImageHeight(wand)};
  }
  DestroyMagickWand(wand);
  return d;
}

uint64_t Image::PixelBytes(uint64_t pixels) { return pixels * sizeof(PixelPacket); }

uint64_t Image::ReadBytes(std::string_view data, uint64_t pixels) {
  // libwebp decodes to RGBA, one byte a channel; its animation decoder keeps
  // two such canvases (the frame being made and the one before it).
  constexpr uint64_t kWebpDecodedBytes = 4;
  constexpr uint64_t kWebpAnimationBytes = 2 * kWebpDecodedBytes;
  const char* decoder = data.empty() ? nullptr : DecoderFor(data);
  if (decoder == nullptr || std::string_view(decoder) != "WEBP") {
    // The other decoders may give a colour-mapped image (GIF always; PNG,
    // BMP and grey JPEG often), which holds a colour index a pixel besides.
    return PixelBytes(pixels) + pixels * sizeof(IndexPacket);
  }
  return PixelBytes(pixels) +
         pixels * (IsAnimatedWebp(data) ? kWebpAnimationBytes : kWebpDecodedBytes);
}

pkg::Result<Image> Image::ReadFirstWebpFrame(std::string_view data) {
  WebPBitstreamFeatures features;
  if (!WebpFeatures(data, features)) {
    return pkg::Fail(Unusable("cannot read image: broken webp header"));
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    return pkg::Fail("cannot read image: webp decoder version mismatch");
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData input{reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  // The decoder parses the container and allocates its canvases; frames are
  // decoded one per GetNext, and only the first is asked for.
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
      WebPAnimDecoderNew(&input, &options), WebPAnimDecoderDelete);
  if (decoder == nullptr) {
    return pkg::Fail(Unusable("cannot read image: broken webp animation"));
  }
  WebPAnimInfo info;
  uint8_t* rgba = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) ||
      !WebPAnimDecoderGetNext(decoder.get(), &rgba, &timestamp)) {
    return pkg::Fail(Unusable("cannot read image: broken first frame of a webp animation"));
  }
  if (info.canvas_width == 0 || info.canvas_height == 0) {
    return pkg::Fail(Unusable("cannot read image: the image has no pixels (0 x 0)"));
  }
  Image image(NewMagickWand());
  if (image.wand_ == nullptr) return pkg::Fail("cannot read image: no memory for a magick wand");
  if (MagickConstituteImage(image.wand_, info.canvas_width, info.canvas_height, "RGBA", CharPixel,
                            rgba) == MagickFalse) {
    return pkg::Fail(Unusable("cannot read image: " + Reason(image.wand_)));
  }
  if (!features.has_alpha) MagickSetImageAlphaChannel(image.wand_, DeactivateAlphaChannel);
  // Encoded as the format it was read in, as the library's reader leaves it.
  MagickSetImageFormat(image.wand_, "WEBP");
  return image;
}

Image::Image(Image&& other) noexcept : wand_(other.wand_) { other.wand_ = nullptr; }

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    if (wand_ != nullptr) DestroyMagickWand(wand_);
    wand_ = other.wand_;
    other.wand_ = nullptr;
  }
  return *this;
}

Image::~Image() {
  if (wand_ != nullptr) DestroyMagickWand(wand_);
}

uint64_t Image::width() const { return MagickGetImageWidth(wand_); }
uint64_t Image::height() const { return MagickGetImageHeight(wand_); }

pkg::Result<Image> Image::Clone() const {
  Image copy(CloneMagickWand(wand_));
  if (copy.wand_ == nullptr) return pkg::Fail("cannot copy image: no memory for a magick wand");
  return copy;
}

pkg::Status Image::AdaptiveResize(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) {
    return pkg::Fail(Unusable("cannot resize image to " + std::to_string(width) + " x " +
                              std::to_string(height) + " pixels"));
  }
  if (MagickAdaptiveResizeImage(wand_, width, height) == MagickFalse) {
    return pkg::Fail(Unusable("cannot resize image: " + Reason(wand_)));
  }
  return pkg::Ok();
}

pkg::Status Image::SetFormat(std::string_view format) {
  if (MagickSetImageFormat(wand_, std::string(format).c_str()) == MagickFalse) {
    return pkg::Fail("cannot set image format: " + Reason(wand_));
  }
  return pkg::Ok();
}

pkg::Result<std::string> Image::Encode() {
  size_t length = 0;
  unsigned char* blob = MagickGetImageBlob(wand_, &length);
  if (blob == nullptr || length == 0) {
    if (blob != nullptr) MagickRelinquishMemory(blob);
    return pkg::Fail("cannot encode image: " + Reason(wand_));
  }
  std::string out(reinterpret_cast<const char*>(blob), length);
  MagickRelinquishMemory(blob);
  return out;
}

}  // namespace imaging
