/*
 * Checks the exact text of audit payloads, the case-sensitive extension lookup, and sniffed types
 * against the accepted image list.
 */
#include <gtest/gtest.h>

#include "tools/audit_payloads.h"
#include "tools/image_sets.h"

namespace tools {
namespace {

TEST(AuditPayloads, MembersInNameOrder) {
  // The value is already encoded JSON, so it must come out as a nested object, with < unescaped.
  AuditBody body{{"image_data", R"({"id":"x<y"})"}};
  EXPECT_EQ(ChannelPayload(nullptr, "c1"), R"({"channel_id":"c1","url":"channel/c1"})");
  EXPECT_EQ(PlaylistPayload(&body, "c1", "p1"),
            R"({"body":{"image_data":{"id":"x<y"}},"channel_id":"c1","playlist_id":"p1",)"
            R"("url":"channel/c1/playlist/p1"})");
  EXPECT_EQ(RecordPayload(nullptr, "r1"), R"({"record_id":"r1","url":"r1"})");
  EXPECT_EQ(AuditHeader(""), (std::map<std::string, std::string>{{"user-agent", ""}}));
}

// The extensions themselves: pkg::FileExtension (pkg/core/strings_test.cc).
TEST(FileNames, ImageExtensions) {
  EXPECT_TRUE(Contains(ImageExtensions, ".jpg"));
  EXPECT_FALSE(Contains(ImageExtensions, ".JPG"));
  EXPECT_FALSE(Contains(ImageExtensions, ".gif"));
}

TEST(FileNames, SniffMimeType) {
  struct Case {
    // Explicit lengths keep the bytes after the first NUL in the samples. The WAVE one starts with
    // RIFF but differs at offset 8, and its 0x10 byte then makes it binary.
    std::string content;
    const char* type;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "application/octet-stream"},
      {"GIF89a....", "image/gif"},
      {"just some text", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffMimeType(c.content), c.type) << c.content;
    // Every image type in these cases except GIF must be accepted: image/webp expects true,
    // text/plain false.
    EXPECT_EQ(
        Contains(ImageMimeTypes, SniffMimeType(c.content)),
        std::string_view(c.type).starts_with("image/") && std::string_view(c.type) != "image/gif");
  }
}

}  // namespace
}  // namespace tools
