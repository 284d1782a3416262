// Answer records of the channel image route that takes the image kind as a
// path parameter: the image's ID, its blur hash and aspect ratio, and the
// URL of each of the kind's derivatives, flat in one "derivatives" object.
#pragma once

#include <optional>
#include <string>

#include "internal/api/models/image_data.h"
#include "pkg/core/uuid.h"

namespace vexa::dto::models {

struct DerivativeData {
  std::string Url;  // "url", required
};

struct LogoDerivatives {
  std::optional<DerivativeData> Size32;   // "32"
  std::optional<DerivativeData> Size64;   // "64"
  std::optional<DerivativeData> Size128;  // "128"
};

struct BannerDerivatives {
  std::optional<DerivativeData> Size148;  // "148"
  std::optional<DerivativeData> Size296;  // "296"
};

struct PreviewDerivatives {
  std::optional<DerivativeData> Size360;   // "360"
  std::optional<DerivativeData> Size720;   // "720"
  std::optional<DerivativeData> Size1080;  // "1080"
};

// Written flat: the logo, banner and preview members in that order, absent
// ones left out.
struct Derivatives {
  LogoDerivatives Logo;
  BannerDerivatives Banner;
  PreviewDerivatives Preview;
};

struct Metadata {
  std::string BlurHash;      // "blur_hash"
  double AspectRatio = 0.0;  // "aspect_ratio"
};

struct ImageData {
  pkg::Uuid ID;  // "id"
  vexa::dto::models::Metadata Metadata;
  vexa::dto::models::Derivatives Derivatives;
};

// The answer: the members of ImageData at top level.
struct UploadChannelImageResponse {
  vexa::dto::models::ImageData ImageData;
};

// Fills the record from an image's ID and its response form: blur hash,
// aspect ratio, and a "url" for each derivative the response form holds among
// the logo, banner and preview keys.
ImageData NewImageData(const pkg::Uuid& id, const ::models::ImageData& response_form);

// {"id":..,"metadata":{"blur_hash":..,"aspect_ratio":..},"derivatives":{"32":{"url":..},..}}
std::string ToJSON(const ImageData& v);
std::string ToJSON(const UploadChannelImageResponse& v);

}  // namespace vexa::dto::models
