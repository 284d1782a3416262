// What the operations put on the wire, and what they refuse before sending.
#include "internal/api/repositories/s3/client.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/api/repositories/s3/testing/fake_store.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ClosedPort;
using testing::FakeStore;

TEST(ClientFaults, RequestShape) {
  // What reaches the wire: method, path, signed headers, metadata, content type.
  std::string seen;
  FakeStore store([&](int fd, const std::string& request, int) {
    seen = request;
    FakeStore::Answer(fd, 200,
                      "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
                      "</InitiateMultipartUploadResult>");
    return true;
  });
  auto client = ClientFor(store.endpoint());
  auto id = client->CreateMultipartUpload(pkg::Context::Background(), "b", "dir/a b.mp4",
                                          "video/mp4", {{"Name", "Clip.MP4"}});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "up-1");
  EXPECT_TRUE(seen.starts_with("POST /b/dir/a%20b.mp4?uploads= HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\ncontent-type: video/mp4\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nx-amz-meta-name: Clip.MP4\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-meta-name,"),
            std::string::npos)
      << seen;

  // Keys and buckets that would address something else are refused locally.
  EXPECT_FALSE(client->DeleteObject(pkg::Context::Background(), "b", ""));
  EXPECT_FALSE(
      client->CreateMultipartUpload(pkg::Context::Background(), "b", "k", "", {{"bad name", "v"}}));
}

}  // namespace
}  // namespace repositories::s3
