/*
 * Maps derivative keys and heights to the optional members of Derivatives and writes image
 * descriptions as JSON. Lookup and writing both walk Slots in step with kDerivativeKeys, so the
 * JSON order does not depend on the order in which derivatives were set.
 */
#include "internal/api/models/image_data.h"

#include <charconv>

#include "pkg/core/json_writer.h"

namespace models {
namespace {

// The slots in kDerivativeKeys order.
template <class D>
auto Slots(D& d) {
  // Position i here must belong to kDerivativeKeys[i]; a swapped pair would store and write copies
  // under the wrong height. For a const D the pointers are to const as well.
  return std::array{&d.Size32,  &d.Size56,  &d.Size64,  &d.Size128, &d.Size148, &d.Size160,
                    &d.Size296, &d.Size360, &d.Size400, &d.Size625, &d.Size720, &d.Size1080};
}

template <class D>
auto FindByKey(D& d, std::string_view key) -> std::remove_reference_t<decltype(Slots(d)[0])> {
  auto slots = Slots(d);
  for (size_t i = 0; i < kDerivativeKeys.size(); ++i) {
    if (kDerivativeKeys[i] == key) return slots[i];
  }
  return nullptr;
}

void WriteImageData(pkg::JsonWriter& w, const ImageData& v) {
  w.BeginObject().Key("blur_hash").String(v.BlurHash);
  if (!v.FilePath.empty()) w.Key("file_path").String(v.FilePath);
  if (!v.S3ID.empty()) w.Key("s3_id").String(v.S3ID);
  w.Key("metadata")
      .BeginObject()
      .Key("mime_type")
      .String(v.Metadata.MimeType)
      .Key("size")
      .Int(v.Metadata.Size)
      .Key("aspect_ratio")
      .Double(v.Metadata.AspectRatio)
      .EndObject();
  w.Key("derivatives").BeginObject();
  auto slots = Slots(v.Derivatives);
  for (size_t i = 0; i < kDerivativeKeys.size(); ++i) {
    if (!slots[i]->has_value()) continue;
    // The first star follows the slot pointer, the second opens the optional, which the check
    // above has shown to be set.
    const DerivativeData& d = **slots[i];
    w.Key(kDerivativeKeys[i]).BeginObject();
    if (!d.FilePath.empty()) w.Key("file_path").String(d.FilePath);
    if (!d.Url.empty()) w.Key("url").String(d.Url);
    w.Key("size").Int(d.Size).EndObject();
  }
  w.EndObject().EndObject();
}

}  // namespace

std::optional<DerivativeData>* Derivatives::Find(std::string_view key) {
  return FindByKey(*this, key);
}
const std::optional<DerivativeData>* Derivatives::Find(std::string_view key) const {
  return FindByKey(*this, key);
}
std::optional<DerivativeData>* Derivatives::Find(unsigned height) {
  // Sixteen characters hold any 32-bit height, which has at most ten digits. Height 64 becomes
  // "64" and matches; 0 becomes "0" and yields nullptr.
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, height);
  return FindByKey(*this, std::string_view(buf, end - buf));
}
const std::optional<DerivativeData>* Derivatives::Find(unsigned height) const {
  // The cast is sound because the called overload changes nothing, and the result becomes a
  // pointer to const again on return.
  return const_cast<Derivatives*>(this)->Find(height);
}

std::string ToJSON(const ImageData& v) {
  pkg::JsonWriter w;
  WriteImageData(w, v);
  return w.Take();
}

std::string AdBannerImagesJSON(const ImageData& horizontal, const ImageData& vertical) {
  pkg::JsonWriter w;
  w.BeginArray();
  WriteImageData(w, horizontal);
  WriteImageData(w, vertical);
  return w.EndArray().Take();
}

}  // namespace models
