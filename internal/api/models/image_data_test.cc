/*
 * Pins the exact JSON text of image descriptions, the lookup of derivative slots, and the object
 * keys and delivery URLs from image_layout.h. Expected strings are mostly written out in full, so
 * a change in member order, omission or number format shows up as a mismatch. Logo builds the
 * sample for the stored and the response form, and two tables drive the comparisons.
 */
#include "internal/api/models/image_data.h"

#include <gtest/gtest.h>

#include "internal/api/models/image_layout.h"

namespace models {
namespace {

// The two IDs differ so that swapped arguments in a key or URL change the resulting text.
const pkg::Uuid kC = *pkg::Uuid::Parse("11111111-1111-4111-8111-111111111111");
const pkg::Uuid kL = *pkg::Uuid::Parse("22222222-2222-4222-8222-222222222222");

// A logo as the pipeline builds it: stored (keys) or response (URLs) form.
ImageData Logo(bool stored, std::string s3_id, double aspect) {
  ImageData d;
  d.BlurHash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";
  if (stored) {
    d.FilePath = "channels/c/logo/original.webp";
    d.S3ID = std::move(s3_id);
  }
  d.Metadata = {"image/webp", 5000, aspect};
  // Sizes count up from 100, giving 100, 101 and 102 for heights 32, 64 and 128, so a copy written
  // under the wrong key is noticed.
  int64_t size = 100;
  // Each of these heights has a slot, so the pointer from Find can be dereferenced below without a
  // check.
  for (unsigned h : {32u, 64u, 128u}) {
    DerivativeData v;
    v.Size = size++;
    if (stored) {
      v.FilePath = "channels/c/logo/" + std::to_string(h) + ".webp";
    } else {
      v.Url = "B/" + std::to_string(h);
    }
    *d.Derivatives.Find(h) = v;
  }
  return d;
}

TEST(ImageData, JSONForms) {
  const std::string meta175 =
      R"("metadata":{"mime_type":"image/webp","size":5000,"aspect_ratio":1.75})";
  // Only the ratio is set, which shows what is still written for empty input: blur_hash,
  // mime_type, size and an empty derivatives object. The ratio 1 must appear without a decimal
  // point.
  ImageData none;
  none.Metadata.AspectRatio = 1;
  ImageData preview;
  // 640.0 / 360.0 has no finite decimal form, so this checks that the ratio is written with enough
  // digits to read back as the same double.
  preview.Metadata = {"image/webp", 7, 640.0 / 360.0};
  // Set out of key order: the JSON form writes "32" ... "1080" in key order.
  *preview.Derivatives.Find("1080") = DerivativeData{"", "u1080", 3};
  *preview.Derivatives.Find("360") = DerivativeData{"", "u360", 1};
  // Each row is evaluated while the table is built. The "response" row passes an s3_id that Logo
  // drops, since it sets that member only for the stored form.
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"stored", ToJSON(Logo(true, "s3-main", 1.75)),
       R"({"blur_hash":"LEHV6nWB2yk8pyo0adR*.7kCMdnj","file_path":"channels/c/logo/original.webp",)"
       R"("s3_id":"s3-main",)" +
           meta175 +
           R"(,"derivatives":{"32":{"file_path":"channels/c/logo/32.webp","size":100},)"
           R"("64":{"file_path":"channels/c/logo/64.webp","size":101},)"
           R"("128":{"file_path":"channels/c/logo/128.webp","size":102}}})"},
      {"stored without s3_id", ToJSON(Logo(true, "", 1.75)),
       R"({"blur_hash":"LEHV6nWB2yk8pyo0adR*.7kCMdnj","file_path":"channels/c/logo/original.webp",)" +
           meta175 +
           R"(,"derivatives":{"32":{"file_path":"channels/c/logo/32.webp","size":100},)"
           R"("64":{"file_path":"channels/c/logo/64.webp","size":101},)"
           R"("128":{"file_path":"channels/c/logo/128.webp","size":102}}})"},
      {"response", ToJSON(Logo(false, "ignored", 1.75)),
       R"({"blur_hash":"LEHV6nWB2yk8pyo0adR*.7kCMdnj",)" + meta175 +
           R"(,"derivatives":{"32":{"url":"B/32","size":100},"64":{"url":"B/64","size":101},)"
           R"("128":{"url":"B/128","size":102}}})"},
      {"no derivative, whole ratio, empty texts", ToJSON(none),
       R"({"blur_hash":"","metadata":{"mime_type":"","size":0,"aspect_ratio":1},"derivatives":{}})"},
      {"preview keys in order, ratio 16:9", ToJSON(preview),
       R"({"blur_hash":"","metadata":{"mime_type":"image/webp","size":7,)"
       R"("aspect_ratio":1.7777777777777777},"derivatives":{"360":{"url":"u360","size":1},)"
       R"("1080":{"url":"u1080","size":3}}})"},
      {"ad banner: horizontal first", AdBannerImagesJSON(Logo(false, "", 4), none),
       "[" + ToJSON(Logo(false, "", 4)) + "," + ToJSON(none) + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The ad banner row builds its expected text with ToJSON itself, so this line separately checks
  // that ratio 4 is written as 4. Index 5 is that row's position; a row inserted before it would
  // shift the index.
  EXPECT_NE(cases[5].got.find(R"("aspect_ratio":4})"), std::string::npos);
}

TEST(ImageData, DerivativeSlotsByKeyAndHeight) {
  Derivatives d;
  for (auto key : kDerivativeKeys) {
    ASSERT_NE(d.Find(key), nullptr) << key;
    // Compares addresses, not contents: every slot is empty here, so equal values would prove
    // nothing.
    EXPECT_EQ(d.Find(static_cast<unsigned>(std::stoul(std::string(key)))), d.Find(key));
  }
  // A height between two keys is not rounded to a neighbour: 33 lies between 32 and 56 and still
  // has no slot.
  EXPECT_EQ(d.Find("33"), nullptr);
  EXPECT_EQ(d.Find(0u), nullptr);
  // Ties a key to its named member. The loop above shows only that the two overloads agree, which
  // would also hold if two slots were swapped.
  EXPECT_EQ(d.Find("625"), &d.Size625);
}

// The rows also cover edge cases: an extension keeps its case, an empty one leaves no trailing
// dot, and a base ending in a slash keeps it. In the ad banner rows kL is the ad banner and kC the
// object; in the other URL rows kC is the owner and kL the image.
TEST(ImageLayout, KeysAndURLs) {
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {ObjectKey(ChannelLogoFolder(kC), "original", ".WEBP"),
       "channels/11111111-1111-4111-8111-111111111111/logo/original.WEBP"},
      {ObjectKey(ChannelBannerFolder(kC), "148", ""),
       "channels/11111111-1111-4111-8111-111111111111/banner/148"},
      {ObjectKey(RecordPreviewFolder(kC), "360", ".webp"),
       "records/11111111-1111-4111-8111-111111111111/previews/uploaded/360.webp"},
      {ObjectKey(PlaylistPreviewFolder(kC), "1080", ".webp"),
       "playlists/11111111-1111-4111-8111-111111111111/previews/1080.webp"},
      {ObjectKey(AdBannerFolder(kL, kC, kVertical), "56", ".webp"),
       "ad_banners/22222222-2222-4222-8222-222222222222/object_id/"
       "11111111-1111-4111-8111-111111111111/banner_type/vertical/56.webp"},
      {ChannelLogoURL("https://cdn", kC, kL, "64"),
       "https://cdn/v2/channels/11111111-1111-4111-8111-111111111111/logo/"
       "22222222-2222-4222-8222-222222222222/64"},
      {ChannelLogoURL("https://cdn/", kC, kL, "64"),
       "https://cdn//v2/channels/11111111-1111-4111-8111-111111111111/logo/"
       "22222222-2222-4222-8222-222222222222/64"},
      {ChannelBannerURL("B", kC, kL, "296"),
       "B/v2/channels/11111111-1111-4111-8111-111111111111/banner/"
       "22222222-2222-4222-8222-222222222222/296"},
      {RecordPreviewURL("B", kC, kL, "360"),
       "B/v2/records/11111111-1111-4111-8111-111111111111/previews/"
       "22222222-2222-4222-8222-222222222222/360"},
      {PlaylistPreviewURL("B", kC, kL, "720"),
       "B/v2/playlists/11111111-1111-4111-8111-111111111111/preview/"
       "22222222-2222-4222-8222-222222222222/720"},
      {AdBannerURL("B", kL, kC, kHorizontal, "625"),
       "B/v1/ad_banners/22222222-2222-4222-8222-222222222222/object_id/"
       "11111111-1111-4111-8111-111111111111/banner_type/horizontal/625"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace models
