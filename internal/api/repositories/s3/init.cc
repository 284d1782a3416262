/*
 * Turns one configuration section into two storage clients that differ in addressing and retries,
 * and lets start-up continue only if both can see the bucket. The steps run in order and stop at
 * the first failure, so the second client is not built until the first has found the bucket.
 */
#include "internal/api/repositories/s3/init.h"

#include "pkg/core/format.h"

namespace repositories::s3 {
namespace {

ClientOptions Common(const pkg::config::S3& s3) {
  ClientOptions o;
  o.endpoint = s3.Host;
  o.use_ssl = s3.UseSSL;
  o.insecure_skip_verify = s3.InsecureSkipVerify;
  o.region = kRegion;
  o.credentials = Credentials{s3.AccessKey, s3.SecretKey, ""};
  return o;
}

}  // namespace

ClientOptions S3ClientOptions(const pkg::config::S3& s3) {
  ClientOptions o = Common(s3);
  o.addressing = Addressing::kAuto;
  o.retry = RetryPolicy{};
  return o;
}

ClientOptions S3ClientV2Options(bool force_path_style, const pkg::config::S3& s3) {
  ClientOptions o = Common(s3);
  o.addressing = force_path_style ? Addressing::kPath : Addressing::kVirtualHost;
  o.retry = RetryPolicy{};
  // Up to four attempts in all; with the default delays the waits before the retries are at most
  // 100, 200 and 400 ms.
  o.retry.max_retries = 3;
  return o;
}

pkg::Result<Clients> InitS3Client(bool force_path_style, const pkg::config::S3& s3) {
  const pkg::Context ctx = pkg::Context::Background();
  auto first = Client::New(S3ClientOptions(s3));
  if (!first) return pkg::Fail(first.error());

  if (auto st = (*first)->HeadBucket(ctx, s3.BucketName); !st) {
    if (st.error().code != "NoSuchBucket") return pkg::Fail(st.error().error);
    return pkg::Fail(pkg::Sprintf("bucket %s does not exists", s3.BucketName));
  }

  auto second = Client::New(S3ClientV2Options(force_path_style, s3));
  if (!second) return pkg::Fail(second.error());

  // Repeated because this client may address the bucket by host name: success through the first
  // client does not prove that this form reaches it.
  if (auto st = (*second)->HeadBucket(ctx, s3.BucketName); !st) {
    if (st.error().code == "NoSuchBucket") {
      return pkg::Fail(pkg::Sprintf("bucket %s does not exists", s3.BucketName));
    }
    // The trailing space belongs to the message, and the tests compare it exactly.
    return pkg::Fail(
        pkg::Sprintf("error getting bucket %s: error: %v ", s3.BucketName, st.error().error));
  }
  return Clients{std::move(*first), std::move(*second)};
}

}  // namespace repositories::s3
