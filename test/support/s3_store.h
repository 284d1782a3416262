// Test support: the test bucket seen from outside the service, through signed
// requests of its own to the S3 server that the S3_TEST_* variables announce
// (see s3_env.h). For checking what a request left in the bucket.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

// A signed request for the bucket path `path_and_query` ("/key",
// "?list-type=2"): the status (0 when the store was not reached) and the body
// (none for "HEAD").
std::pair<long, std::string> StoreRequest(const char* method, const std::string& path_and_query);

// The body of a GET that answers 200.
std::optional<std::string> StoreGet(const std::string& path_and_query);

// A PUT of `body` to a presigned URL with `content_type` (none when empty),
// as a browser sends it: the status (0 when the store was not reached). With
// `etag`, the answer's ETag (a part's, for completing the upload) is kept
// there.
long PresignedPut(const std::string& url, const std::string& body,
                  const std::string& content_type = "", std::string* etag = nullptr);

// Deletes one object; true when the store said so.
bool StoreDelete(const std::string& key);

// Keys under `prefix` with their sizes, in key order (the first 1000).
std::map<std::string, int64_t> StoreList(const std::string& prefix);

// A bucket of one test program's own, so that what other tests and earlier
// runs leave in the shared bucket does not reach what it counts. Made at
// construction and announced as S3_TEST_BUCKET of this process, so that the
// helpers above and the services the program starts afterwards use it;
// emptied (objects and unfinished multipart uploads), deleted, and the
// variable put back when destroyed. Without the S3 server it does nothing.
class ScratchBucket {
 public:
  // The name is `prefix`, the process ID and a random part.
  explicit ScratchBucket(const std::string& prefix);
  ~ScratchBucket();
  ScratchBucket(const ScratchBucket&) = delete;
  ScratchBucket& operator=(const ScratchBucket&) = delete;

  const std::string& name() const { return name_; }
  // True when the store made the bucket.
  bool ok() const { return ok_; }

 private:
  std::string name_, shared_;
  bool ok_ = false;
};

}  // namespace testsupport
