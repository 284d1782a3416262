/*
 * Compares the JSON text of the five image records with complete expected strings, so a renamed or
 * reordered member fails just as a wrong value does. One table holds the cases, mixing records
 * that carry raw JSON with records that have none.
 */
#include "internal/api/models/image_records.h"

#include <gtest/gtest.h>

namespace models {
namespace {

// Two different IDs, so that swapping two ID members shows in the output. The result of Parse is
// dereferenced unchecked, which needs both literals to be valid.
const pkg::Uuid kA = *pkg::Uuid::Parse("11111111-1111-4111-8111-111111111111");
const pkg::Uuid kB = *pkg::Uuid::Parse("22222222-2222-4222-8222-222222222222");

TEST(ImageRecords, JSONEmbedsRawDataAndWritesNullWhenAbsent) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Holds quotes and a nested object, so writing it as an escaped string instead of embedding it
  // would change the text.
  const std::string image = R"({"blur_hash":"x","metadata":{"size":3}})";
  const Case cases[] = {
      {"logo", ToJSON(ChannelLogo{kA, image}),
       R"({"id":"11111111-1111-4111-8111-111111111111","logo_data":)" + image + "}"},
      {"banner without data", ToJSON(ChannelBanner{kA, ""}),
       R"({"id":"11111111-1111-4111-8111-111111111111","banner_data":null})"},
      {"preview", ToJSON(Preview{kA, kB, "UPLOAD", image}),
       R"({"id":"11111111-1111-4111-8111-111111111111",)"
       R"("record_id":"22222222-2222-4222-8222-222222222222","source":"UPLOAD","preview_data":)" +
           image + "}"},
      {"playlist preview", ToJSON(PlaylistPreview{kA, kB, "UPLOAD", ""}),
       R"({"id":"11111111-1111-4111-8111-111111111111",)"
       R"("playlist_id":"22222222-2222-4222-8222-222222222222","source":"UPLOAD",)"
       R"("preview_data":null})"},
      {"ad banner",
       ToJSON(AdBanner{kA, kB, kA, pkg::Uuid(), "record", "[" + image + "," + image + "]"}),
       R"({"id":"11111111-1111-4111-8111-111111111111",)"
       R"("user_id":"22222222-2222-4222-8222-222222222222",)"
       R"("admin_user_id":"11111111-1111-4111-8111-111111111111",)"
       R"("object_id":"00000000-0000-0000-0000-000000000000","object_type":"record",)"
       R"("banner_data":[)" +
           image + "," + image + "]}"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace models
