// The storage clients built at start-up and their bucket checks.
#include "internal/api/repositories/s3/init.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/api/repositories/s3/testing/fake_store.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ClosedPort;
using testing::FakeStore;

using testing::kInternalError;

// A 500 answer is retryable, so the client keeps trying until its limit is used up and the number
// of requests reveals that limit.
TEST(ClientFaults, RetryLimitOfTheSecondClient) {
  FakeStore store([&](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 500, kInternalError);
    return true;
  });
  pkg::config::S3 s3{.Host = store.endpoint(), .BucketName = "b"};
  // Path style keeps the bucket name out of the host, so requests go to the fake store's own
  // address.
  auto client = Client::New(S3ClientV2Options(true, s3));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->options().retry.max_retries, 3);
  EXPECT_FALSE((*client)->AbortMultipartUpload(pkg::Context::Background(), "b", "k", "u"));
  EXPECT_EQ(store.requests(), 4);  // one attempt and three retries
}

// Both cases send an empty body, so the code and message are derived from the status alone.
TEST(InitS3Client, SecondClientFailures) {
  // The first HEAD succeeds; the second client's HEAD gets `second`.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, "", "error getting bucket b: error: AccessDenied: Access Denied. "},
      {404, "", "bucket b does not exists"},
  };
  for (const auto& c : cases) {
    FakeStore store([&](int fd, const std::string&, int index) {
      // The index tells the two clients apart: request 0 is the first client's HEAD and request 1
      // the second's. Neither 403 nor 404 is retried, so no further request follows.
      if (index == 0) {
        FakeStore::Answer(fd, 200, "");
      } else {
        FakeStore::Answer(fd, c.status, c.body);
      }
      return true;
    });
    pkg::config::S3 s3{
        .Host = store.endpoint(), .AccessKey = "a", .SecretKey = "s", .BucketName = "b"};
    auto r = InitS3Client(true, s3);
    ASSERT_FALSE(r.has_value());
    // An exact comparison, which covers the space after the final full stop in the 403 case.
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace repositories::s3
