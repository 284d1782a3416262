/*
 * Turns an image's response form into the answer record and writes that record as JSON.
 * NewImageData looks up eight fixed heights and copies the URL of each one present; ToJSON then
 * writes the record in a fixed order through WriteMembers. A height missing from the form stays an
 * empty optional in the record and so leaves no key in the output.
 */
#include "internal/api/delivery/http/vexa/dto/models/channel_image.h"

#include "pkg/core/json_writer.h"

namespace vexa::dto::models {
namespace {

// A null slot and an empty slot are handled alike: `to` is left as it was, which for a fresh
// record means absent. Only the URL is taken over from the derivative.
void Copy(const ::models::Derivatives& from, unsigned height, std::optional<DerivativeData>& to) {
  const auto* slot = from.Find(height);
  if (slot != nullptr && slot->has_value()) to = DerivativeData{(*slot)->Url};
}

void Write(pkg::JsonWriter& w, std::string_view key, const std::optional<DerivativeData>& d) {
  if (d) w.Key(key).BeginObject().Key("url").String(d->Url).EndObject();
}

void WriteMembers(pkg::JsonWriter& w, const ImageData& v) {
  w.Key("id").String(v.ID.String());
  w.Key("metadata")
      .BeginObject()
      .Key("blur_hash")
      .String(v.Metadata.BlurHash)
      .Key("aspect_ratio")
      .Double(v.Metadata.AspectRatio)
      .EndObject();
  const Derivatives& d = v.Derivatives;
  // The object is opened even when no size is set, so an image without these heights gives
  // "derivatives":{}.
  w.Key("derivatives").BeginObject();
  Write(w, "32", d.Logo.Size32);
  Write(w, "64", d.Logo.Size64);
  Write(w, "128", d.Logo.Size128);
  Write(w, "148", d.Banner.Size148);
  Write(w, "296", d.Banner.Size296);
  Write(w, "360", d.Preview.Size360);
  Write(w, "720", d.Preview.Size720);
  Write(w, "1080", d.Preview.Size1080);
  w.EndObject();
}

}  // namespace

ImageData NewImageData(const pkg::Uuid& id, const ::models::ImageData& response_form) {
  ImageData v;
  v.ID = id;
  v.Metadata.BlurHash = response_form.BlurHash;
  v.Metadata.AspectRatio = response_form.Metadata.AspectRatio;
  const auto& from = response_form.Derivatives;
  Copy(from, 32, v.Derivatives.Logo.Size32);
  Copy(from, 64, v.Derivatives.Logo.Size64);
  Copy(from, 128, v.Derivatives.Logo.Size128);
  Copy(from, 148, v.Derivatives.Banner.Size148);
  Copy(from, 296, v.Derivatives.Banner.Size296);
  Copy(from, 360, v.Derivatives.Preview.Size360);
  Copy(from, 720, v.Derivatives.Preview.Size720);
  Copy(from, 1080, v.Derivatives.Preview.Size1080);
  return v;
}

std::string ToJSON(const ImageData& v) {
  pkg::JsonWriter w;
  w.BeginObject();
  WriteMembers(w, v);
  return w.EndObject().Take();
}

std::string ToJSON(const UploadChannelImageResponse& v) { return ToJSON(v.ImageData); }

}  // namespace vexa::dto::models
