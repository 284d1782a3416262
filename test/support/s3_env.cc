/*
 * Builds the S3 test settings from environment variables, read anew at each call, so a changed
 * S3_TEST_BUCKET shows in the next result.
 */
#include "test/support/s3_env.h"

#include <cstdlib>

namespace testsupport {

namespace {

std::string Get(const char* name) {
  // getenv returns null for an unset variable; turning that into "" makes unset and empty the same
  // to the checks below.
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::optional<S3TestEnv> ReadS3TestEnv() {
  S3TestEnv e;
  e.endpoint = Get("S3_TEST_ENDPOINT");
  e.access_key = Get("S3_TEST_ACCESS_KEY");
  e.secret_key = Get("S3_TEST_SECRET_KEY");
  e.bucket = Get("S3_TEST_BUCKET");
  if (e.endpoint.empty() || e.access_key.empty() || e.bucket.empty()) return std::nullopt;
  if (const std::string region = Get("S3_TEST_REGION"); !region.empty()) e.region = region;
  if (const std::string page = Get("S3_TEST_PARTS_PAGE"); !page.empty()) {
    e.parts_page = std::atoi(page.c_str());
  }
  return e;
}

}  // namespace testsupport
