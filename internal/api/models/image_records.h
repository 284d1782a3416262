// Image records exchanged with the video catalogue. Their *Data fields hold
// raw JSON (an image description, or for an ad banner an array of two) that
// is embedded as a JSON value when a record is written; empty raw JSON is
// absent and written as null.
#pragma once

#include <string>

#include "pkg/core/uuid.h"

namespace models {

struct ChannelLogo {
  pkg::Uuid ID;
  std::string LogoData;
};

struct ChannelBanner {
  pkg::Uuid ID;
  std::string BannerData;
};

struct Preview {
  pkg::Uuid ID;
  pkg::Uuid RecordID;
  std::string Source;
  std::string PreviewData;
};

struct PlaylistPreview {
  pkg::Uuid ID;
  pkg::Uuid PlaylistID;
  std::string Source;
  std::string PreviewData;
};

struct AdBanner {
  pkg::Uuid ID;
  pkg::Uuid UserID;       // the user named in the upload form
  pkg::Uuid AdminUserID;  // the authenticated user who uploaded it
  pkg::Uuid ObjectID;
  std::string ObjectType;  // "record" or "channel": what ObjectID names
  std::string BannerData;
};

// JSON forms: members in field order, IDs as canonical text, raw JSON
// embedded as is (null when empty). The raw JSON is trusted to be valid: it
// is built by this service's own image pipeline.
std::string ToJSON(const ChannelLogo& v);
std::string ToJSON(const ChannelBanner& v);
std::string ToJSON(const Preview& v);
std::string ToJSON(const PlaylistPreview& v);
std::string ToJSON(const AdBanner& v);

}  // namespace models
