// Test support: the S3 server that scripts/test (or scripts/s3-server env)
// announces through the S3_TEST_* variables.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

struct S3TestEnv {
  std::string endpoint;    // host:port, plain HTTP
  std::string access_key;  // holds a ":" (account:user)
  std::string secret_key;
  std::string bucket;
  std::string region = "us-east-1";
  int parts_page = 1000;  // the server's ListParts page size
};

// The announced server, or nothing when S3_TEST_ENDPOINT, S3_TEST_ACCESS_KEY
// or S3_TEST_BUCKET is unset or empty: tests that need it skip then.
std::optional<S3TestEnv> ReadS3TestEnv();

}  // namespace testsupport
