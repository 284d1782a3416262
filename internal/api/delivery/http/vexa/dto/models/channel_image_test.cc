/*
 * Checks that NewImageData and ToJSON together write a flat derivatives object that holds only
 * URLs. ResponseForm builds an input with the wanted heights, and the whole JSON text is compared,
 * so the order of members counts too.
 */
#include "internal/api/delivery/http/vexa/dto/models/channel_image.h"

#include <gtest/gtest.h>

namespace vexa::dto::models {
namespace {

const pkg::Uuid kID = *pkg::Uuid::Parse("11111111-1111-4111-8111-111111111111");

::models::ImageData ResponseForm(std::initializer_list<unsigned> heights) {
  ::models::ImageData d;
  d.BlurHash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";
  d.Metadata = {"image/webp", 9, 1.75};
  // Each URL is made from its height, 128 giving "u128", so a value copied to the wrong key shows
  // up. Find must know every height passed here, since its result is dereferenced.
  for (unsigned h : heights) {
    *d.Derivatives.Find(h) = ::models::DerivativeData{"", "u" + std::to_string(h), 1};
  }
  return d;
}

TEST(UploadChannelImageResponse, FlatDerivativesWithUrlOnly) {
  const std::string head =
      R"({"id":"11111111-1111-4111-8111-111111111111","metadata":{"blur_hash":)"
      R"("LEHV6nWB2yk8pyo0adR*.7kCMdnj","aspect_ratio":1.75},"derivatives":)";
  const struct {
    const char* name;
    ::models::ImageData form;
    std::string derivatives;
  } cases[] = {
      {"logo", ResponseForm({128, 32, 64}),
       R"({"32":{"url":"u32"},"64":{"url":"u64"},"128":{"url":"u128"}})"},
      {"banner", ResponseForm({148, 296}), R"({"148":{"url":"u148"},"296":{"url":"u296"}})"},
      {"none of the kinds' keys", ResponseForm({56, 625}), "{}"},
  };
  for (const auto& c : cases) {
    UploadChannelImageResponse r{NewImageData(kID, c.form)};
    EXPECT_EQ(ToJSON(r), head + c.derivatives + "}") << c.name;
  }
}

}  // namespace
}  // namespace vexa::dto::models
