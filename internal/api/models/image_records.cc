/*
 * Writes the image records as JSON objects, with IDs in text form and the image description as the
 * last member. That description is already JSON text, so it is embedded as it stands instead of
 * being quoted as a string.
 */
#include "internal/api/models/image_records.h"

#include "pkg/core/json_writer.h"

namespace models {
namespace {

// Supplies the value for a key the caller has just written. Empty text must become null, since a
// key with nothing after it would break the object. Other text is not checked here, so it has to
// be one complete JSON value.
void RawOrNull(pkg::JsonWriter& w, const std::string& raw) {
  if (raw.empty()) {
    w.Null();
  } else {
    w.Raw(raw);
  }
}

}  // namespace

std::string ToJSON(const ChannelLogo& v) {
  pkg::JsonWriter w;
  w.BeginObject().Key("id").String(v.ID.String()).Key("logo_data");
  RawOrNull(w, v.LogoData);
  return w.EndObject().Take();
}

std::string ToJSON(const ChannelBanner& v) {
  pkg::JsonWriter w;
  w.BeginObject().Key("id").String(v.ID.String()).Key("banner_data");
  RawOrNull(w, v.BannerData);
  return w.EndObject().Take();
}

std::string ToJSON(const Preview& v) {
  pkg::JsonWriter w;
  w.BeginObject()
      .Key("id")
      .String(v.ID.String())
      .Key("record_id")
      .String(v.RecordID.String())
      .Key("source")
      .String(v.Source)
      .Key("preview_data");
  RawOrNull(w, v.PreviewData);
  return w.EndObject().Take();
}

std::string ToJSON(const PlaylistPreview& v) {
  pkg::JsonWriter w;
  w.BeginObject()
      .Key("id")
      .String(v.ID.String())
      .Key("playlist_id")
      .String(v.PlaylistID.String())
      .Key("source")
      .String(v.Source)
      .Key("preview_data");
  RawOrNull(w, v.PreviewData);
  return w.EndObject().Take();
}

// BannerData can carry the array from AdBannerImagesJSON, which then nests as an array, not as a
// string.
std::string ToJSON(const AdBanner& v) {
  pkg::JsonWriter w;
  w.BeginObject()
      .Key("id")
      .String(v.ID.String())
      .Key("user_id")
      .String(v.UserID.String())
      .Key("admin_user_id")
      .String(v.AdminUserID.String())
      .Key("object_id")
      .String(v.ObjectID.String())
      .Key("object_type")
      .String(v.ObjectType)
      .Key("banner_data");
  RawOrNull(w, v.BannerData);
  return w.EndObject().Take();
}

}  // namespace models
