/*
 * Talks to the S3 server directly through libcurl, with a new handle for each request, and picks
 * fields out of the XML answers with regular expressions. The signed helpers all go through
 * StoreRequest, which reads the environment on each call, so S3_TEST_BUCKET decides which bucket
 * they reach. ScratchBucket builds on that: it changes the variable before creating its bucket and
 * puts it back only after deleting it. Failures come back as status 0 or an empty result.
 */
#include "test/support/s3_store.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string_view>

#include "test/support/s3_env.h"

namespace testsupport {

namespace {

// libcurl may hand over a body in several pieces, hence the append; returning fewer bytes than it
// offered would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the value of an ETag header line.
size_t CollectETag(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  // The data has no terminating zero, so the size check keeps the comparison inside the line.
  // Header names match in any case, and the quotes around the value are kept.
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    line.remove_prefix(5);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(line);
  }
  return size * n;
}

}  // namespace

std::pair<long, std::string> StoreRequest(const char* method, const std::string& path_and_query) {
  const auto env = ReadS3TestEnv();
  if (!env) return {0, {}};
  const std::string url = "http://" + env->endpoint + "/" + env->bucket + path_and_query;
  // For example "aws:amz:us-east-1:s3". Region and service are spelled out because a plain
  // host:port endpoint does not carry them.
  const std::string sigv4 = "aws:amz:" + env->region + ":s3";
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  // A HEAD answer has no body, whatever its Content-Length says.
  if (std::string_view(method) == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  // The access key holds a ":", so user and password are set apart.
  curl_easy_setopt(curl, CURLOPT_USERNAME, env->access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, env->secret_key.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A failed transfer leaves the status at 0, even if part of the body had arrived.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return {status, std::move(body)};
}

std::optional<std::string> StoreGet(const std::string& path_and_query) {
  auto [status, body] = StoreRequest("GET", path_and_query);
  if (status != 200) return std::nullopt;
  return body;
}

long PresignedPut(const std::string& url, const std::string& body, const std::string& content_type,
                  std::string* etag) {
  long status = 0;
  std::string reply;
  CURL* curl = curl_easy_init();
  // An empty value removes the Expect header that libcurl may add to larger uploads, so the body
  // is sent without waiting for a 100 answer.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl does not copy the body, which must outlive the transfer; the explicit size lets it
  // hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (etag != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectETag);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, etag);
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

bool StoreDelete(const std::string& key) {
  const long status = StoreRequest("DELETE", "/" + key).first;
  return status == 204 || status == 200;
}

std::map<std::string, int64_t> StoreList(const std::string& prefix) {
  std::map<std::string, int64_t> out;
  std::string encoded;
  // Only the slash is encoded ("a/b" becomes "a%2Fb"), as the signature's canonical query
  // requires; other characters must already be fit for a URL.
  for (char ch : prefix) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
  auto xml = StoreGet("?list-type=2&prefix=" + encoded);
  // A failed listing looks the same as an empty bucket to the caller.
  if (!xml) return out;
  // The lazy middle part pairs each key with the nearest size after it.
  static const std::regex kEntry(R"(<Key>([^<]*)</Key>[\s\S]*?<Size>([0-9]+)</Size>)");
  for (std::sregex_iterator it(xml->begin(), xml->end(), kEntry), end; it != end; ++it) {
    out[(*it)[1]] = std::stoll((*it)[2]);
  }
  return out;
}

ScratchBucket::ScratchBucket(const std::string& prefix) {
  const auto env = ReadS3TestEnv();
  if (!env) return;
  shared_ = env->bucket;
  std::random_device random;
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000);
  // Must come before the PUT, whose empty path addresses the bucket named by this variable.
  setenv("S3_TEST_BUCKET", name_.c_str(), 1);
  const long status = StoreRequest("PUT", "").first;
  ok_ = status == 200;
  if (!ok_) setenv("S3_TEST_BUCKET", shared_.c_str(), 1);
}

ScratchBucket::~ScratchBucket() {
  if (!ok_) return;
  // Unfinished multipart uploads, then objects, a page at a time.
  static const std::regex kUpload(R"(<Key>([^<]*)</Key>\s*<UploadId>([^<]*)</UploadId>)");
  // Each pass lists afresh, since aborted uploads drop out of the listing; the limit ends the loop
  // even if aborts keep failing.
  for (int page = 0; page < 100; ++page) {
    auto xml = StoreGet("?uploads");
    if (!xml) break;
    size_t aborted = 0;
    for (std::sregex_iterator it(xml->begin(), xml->end(), kUpload), end; it != end; ++it) {
      StoreRequest("DELETE", "/" + (*it)[1].str() + "?uploadId=" + (*it)[2].str());
      ++aborted;
    }
    if (aborted == 0) break;
  }
  // With pages of 1000, 2500 objects take three deleting passes and a fourth that finds nothing
  // and stops.
  for (int page = 0; page < 100; ++page) {
    const auto objects = StoreList("");
    for (const auto& [key, size] : objects) StoreDelete(key);
    if (objects.empty()) break;
  }
  // Comes last because S3 refuses to delete a bucket that still holds objects, and before the
  // variable is restored because the request still needs the scratch name.
  StoreRequest("DELETE", "");
  setenv("S3_TEST_BUCKET", shared_.c_str(), 1);
}

}  // namespace testsupport
