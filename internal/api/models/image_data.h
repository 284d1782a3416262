// Image descriptions kept by the video catalogue and returned to clients.
//
// An ImageData is built twice by every processing operation:
//  - the stored form (sent to the catalogue): BlurHash, FilePath (key of the
//    original), S3ID, Metadata, and per derivative FilePath and Size;
//  - the response form (returned to the client): BlurHash, Metadata, and per
//    derivative Url and Size.
// Both forms are written by the same ToJSON; empty texts that the tables mark
// "omitted when empty" are left out, so each form writes exactly its members.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace models {

// One resized copy of an image.
struct DerivativeData {
  std::string FilePath;  // object key; omitted when empty
  std::string Url;       // delivery URL; omitted when empty
  int64_t Size = 0;      // length of the encoded bytes; always written
};

// The derivative keys ("32" ... "1080"): each is the copy's height in pixels.
// Listed in the order the JSON form writes them.
inline constexpr std::array<std::string_view, 12> kDerivativeKeys = {
    "32", "56", "64", "128", "148", "160", "296", "360", "400", "625", "720", "1080"};

// Twelve optional derivatives; absent ones are left out of the JSON form.
struct Derivatives {
  std::optional<DerivativeData> Size32;
  std::optional<DerivativeData> Size56;
  std::optional<DerivativeData> Size64;
  std::optional<DerivativeData> Size128;
  std::optional<DerivativeData> Size148;
  std::optional<DerivativeData> Size160;
  std::optional<DerivativeData> Size296;
  std::optional<DerivativeData> Size360;
  std::optional<DerivativeData> Size400;
  std::optional<DerivativeData> Size625;
  std::optional<DerivativeData> Size720;
  std::optional<DerivativeData> Size1080;

  // The slot of a derivative by its key or by its height (nullptr for a key
  // or height that has no slot).
  std::optional<DerivativeData>* Find(std::string_view key);
  const std::optional<DerivativeData>* Find(std::string_view key) const;
  std::optional<DerivativeData>* Find(unsigned height);
  const std::optional<DerivativeData>* Find(unsigned height) const;
};

// Facts about the stored original image.
struct Metadata {
  std::string MimeType;      // "image/webp" for every image this service stores
  int64_t Size = 0;          // bytes of the stored original
  double AspectRatio = 0.0;  // width / height of the measured derivative
};

struct ImageData {
  std::string BlurHash;  // always written
  std::string FilePath;  // key of the stored original; omitted when empty
  std::string S3ID;      // configured records_s3_id; omitted when empty
  models::Metadata Metadata;
  models::Derivatives Derivatives;
};

// {"blur_hash":..,"file_path":..,"s3_id":..,"metadata":{"mime_type","size",
// "aspect_ratio"},"derivatives":{"32":{"file_path","url","size"},...}} with
// the omissions above; "derivatives" is {} when none is set. AspectRatio is
// the shortest decimal that reads back to the same double (1, 1.75,
// 1.7777777777777777).
std::string ToJSON(const ImageData& v);

// The raw JSON of an ad banner: an array of exactly two image descriptions,
// the horizontal image first.
std::string AdBannerImagesJSON(const ImageData& horizontal, const ImageData& vertical);

// The multipart file part an upload arrived in.
struct FileHeader {
  std::string Filename;                                     // as sent by the client
  int64_t Size = 0;                                         // bytes the client sent for this file
  std::vector<std::pair<std::string, std::string>> Header;  // the part's header fields
};

// One image of an ad-banner upload, as the ad-banner intake yields it.
struct UploadFileData {
  models::FileHeader FileHeader;
  std::string Data;      // the whole file
  std::string MimeType;  // sniffed from the content
  std::string Ext;       // extension of the file name as sent, dot included; "" when none
};

}  // namespace models
