// An S3 client on libcurl: SigV4 header signing and presigning, path-style or
// virtual-host addressing, XML replies, S3 error codes, retries with back-off,
// connection reuse, and cancellation and deadlines taken from the Context.
//
// Every request is bounded by the client's time limits (ClientOptions) and
// never goes through a proxy named by the environment.
//
// A Client is built once and shared: every operation is safe for concurrent
// use. Connections are kept in a pool of transfer handles and reused across
// requests; two clients never share a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/repositories/s3/sigv4.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace repositories::s3 {

// A failed store operation. `code` is the S3 error code ("NoSuchBucket",
// "AccessDenied", ...) when the store answered with one, empty for a failure
// of the transport or of the context. `status` is the HTTP status, 0 when no
// answer arrived. `error` carries the text: "<Code>: <Message>" for answers of
// the store, `<METHOD> "<url>": <cause>` for transport and context failures.
struct S3Error {
  std::string code;
  int status = 0;
  pkg::Error error;
};

template <class T>
using S3Result = std::expected<T, S3Error>;
using S3Status = std::expected<void, S3Error>;

enum class Addressing {
  // Virtual-host style for endpoints known to serve it (the AWS S3 host
  // names) and DNS-compatible bucket names; path style otherwise.
  kAuto,
  kPath,         // http(s)://host/bucket/key
  kVirtualHost,  // http(s)://bucket.host/key, path style when the bucket name does not fit a host
                 // name
};

// Which failures are retried and how long to wait between attempts.
// Retried: connection failures (refused, reset, closed mid-reply, nothing
// received, curl's own connect time-out), HTTP 429, 500, 502, 503 and 504, and
// the codes SlowDown, RequestTimeout, InternalError, ServiceUnavailable and
// Throttling. Never retried: cancellation or the end of the context's deadline,
// other answers of the store, a body stream that cannot be rewound. The wait
// before retry n (1-based) is random in [0, min(max_delay, base_delay * 2^(n-1))]
// ("full jitter"), cut short when the context ends.
struct RetryPolicy {
  int max_retries = 2;
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds max_delay{2000};
};

struct ClientOptions {
  std::string endpoint;  // host name or address with an optional ":port", no scheme
  bool use_ssl = false;
  bool insecure_skip_verify = false;
  std::string region;
  Credentials credentials;
  Addressing addressing = Addressing::kAuto;
  RetryPolicy retry;
  // Time limit of one operation on the store, every attempt and the waits
  // between them included; a shorter deadline of the caller's context wins.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The same for completing a multipart upload, during which the store
  // assembles the object from its parts.
  std::chrono::milliseconds complete_timeout{std::chrono::minutes(5)};
};

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::string etag;  // without the surrounding quotes
  std::optional<std::chrono::system_clock::time_point> last_modified;
  std::string content_type;
  std::map<std::string, std::string> metadata;  // x-amz-meta-* without the prefix, lower case
};

struct PutObjectResult {
  std::string bucket;
  std::string key;
  std::string etag;  // without quotes
  int64_t size = 0;
  std::string version_id;
  // "{Bucket:<b> Key:<k> ETag:<e> Size:<n> VersionID:<v>}"
  std::string String() const;
};

struct ListObjectsPage {
  std::vector<ObjectInfo> objects;
  bool is_truncated = false;
  std::string next_continuation_token;
};

// One stored part as the store's part listing reports it; absent fields stay empty.
struct PartInfo {
  std::optional<std::string> checksum_crc32, checksum_crc32c, checksum_sha1, checksum_sha256;
  std::optional<std::string> etag;  // as sent by the store, quotes included
  std::optional<std::chrono::system_clock::time_point> last_modified;
  std::optional<int64_t> part_number;
  std::optional<int64_t> size;
};

struct ListPartsPage {
  std::vector<PartInfo> parts;
  bool is_truncated = false;  // false when the reply has no IsTruncated
  std::optional<int64_t> next_part_number_marker;
};

// One multipart upload in progress, as the store's upload listing reports it.
struct UploadInfo {
  std::string key;
  std::string upload_id;
  std::optional<std::chrono::system_clock::time_point> initiated;
};

struct ListUploadsPage {
  std::vector<UploadInfo> uploads;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};

// One element of the list that completes an upload; absent fields are not sent.
struct CompletePart {
  std::optional<std::string> checksum_crc32, checksum_crc32c, checksum_sha1, checksum_sha256;
  std::optional<std::string> etag;
  std::optional<int64_t> part_number;
};

struct CompleteResult {
  std::string location;
  std::string bucket;
  std::string key;
  std::string etag;
};

class Client {
 public:
  // Fails with "invalid endpoint ..." for a malformed endpoint.
  static pkg::Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }
  const Signer& signer() const { return signer_; }

  // --- requests to the store; each runs under `ctx` (cancellation, deadline) ---

  // 200: exists; a 404 answer fails with code "NoSuchBucket".
  S3Status HeadBucket(const pkg::Context& ctx, std::string_view bucket) const;
  // The bucket's region ("" for the default region).
  S3Result<std::string> GetBucketLocation(const pkg::Context& ctx, std::string_view bucket) const;
  // Streams `size` bytes from `body`. An empty content type is sent as
  // "application/octet-stream". Retried only when `body` can be rewound.
  S3Result<PutObjectResult> PutObject(const pkg::Context& ctx, std::string_view bucket,
                                      std::string_view key, std::istream& body, int64_t size,
                                      std::string_view content_type = {}) const;
  S3Status DeleteObject(const pkg::Context& ctx, std::string_view bucket,
                        std::string_view key) const;
  S3Result<ObjectInfo> StatObject(const pkg::Context& ctx, std::string_view bucket,
                                  std::string_view key) const;
  // The whole object in memory.
  S3Result<std::string> GetObject(const pkg::Context& ctx, std::string_view bucket,
                                  std::string_view key) const;
  // One page of ListObjectsV2; max_keys 0 leaves the page size to the store.
  // A non-empty `start_after` lists only keys that sort after it (the
  // continuation token, when given, takes its place).
  S3Result<ListObjectsPage> ListObjectsV2(const pkg::Context& ctx, std::string_view bucket,
                                          std::string_view prefix,
                                          std::string_view continuation_token, int max_keys = 0,
                                          std::string_view start_after = {}) const;
  // Every object under `prefix`, all pages, in the store's order.
  S3Result<std::vector<ObjectInfo>> ListAllObjects(const pkg::Context& ctx, std::string_view bucket,
                                                   std::string_view prefix) const;

  // Starts a multipart upload; each metadata entry is sent as x-amz-meta-<name>.
  // Fails without a request when a name is not an HTTP token or a value holds
  // a line break or a NUL.
  S3Result<std::string> CreateMultipartUpload(
      const pkg::Context& ctx, std::string_view bucket, std::string_view key,
      std::string_view content_type, const std::map<std::string, std::string>& metadata) const;
  // One page of ListParts; max_parts 0 leaves the page size to the store.
  S3Result<ListPartsPage> ListParts(const pkg::Context& ctx, std::string_view bucket,
                                    std::string_view key, std::string_view upload_id,
                                    int64_t part_number_marker, int max_parts = 0) const;
  // Sends the parts as given (no sorting or checks). A 200 answer that
  // carries an <Error> fails like an error status.
  S3Result<CompleteResult> CompleteMultipartUpload(const pkg::Context& ctx, std::string_view bucket,
                                                   std::string_view key, std::string_view upload_id,
                                                   const std::vector<CompletePart>& parts) const;
  S3Status AbortMultipartUpload(const pkg::Context& ctx, std::string_view bucket,
                                std::string_view key, std::string_view upload_id) const;
  // One page of ListMultipartUploads: the uploads in progress whose keys begin
  // with `prefix`, in key order, after the markers (empty for the first page).
  S3Result<ListUploadsPage> ListMultipartUploads(const pkg::Context& ctx, std::string_view bucket,
                                                 std::string_view prefix,
                                                 std::string_view key_marker,
                                                 std::string_view upload_id_marker) const;
  // Uploads one part from memory; returns its ETag as sent by the store.
  S3Result<std::string> UploadPart(const pkg::Context& ctx, std::string_view bucket,
                                   std::string_view key, std::string_view upload_id,
                                   int64_t part_number, std::string_view data) const;

  // --- presigning: computed locally, nothing is sent ---

  // PUT of the object; with a content type, the upload must carry exactly it.
  std::string PresignPutObject(std::string_view bucket, std::string_view key,
                               std::chrono::seconds expires, std::string_view content_type = {},
                               Signer::Clock::time_point now = Signer::Clock::now()) const;
  std::string PresignUploadPart(std::string_view bucket, std::string_view key,
                                std::string_view upload_id, int64_t part_number,
                                std::chrono::seconds expires,
                                Signer::Clock::time_point now = Signer::Clock::now()) const;
  std::string PresignGetObject(std::string_view bucket, std::string_view key,
                               std::chrono::seconds expires,
                               Signer::Clock::time_point now = Signer::Clock::now()) const;

  // Scheme, host and encoded path of a request to the bucket and key.
  struct Target {
    std::string base;  // "http://host:port"
    std::string host;  // Host header value
    std::string path;  // encoded, starting with "/"
  };
  Target TargetFor(std::string_view bucket, std::string_view key) const;

  struct Request;
  struct Response;
  struct Pool;

 private:
  Client(ClientOptions options, std::string host);
  S3Result<Response> Execute(const pkg::Context& ctx, const Request& request) const;
  S3Result<Response> ExecuteOnce(const pkg::Context& ctx, const Request& request,
                                 bool* retryable) const;
  bool UseVirtualHost(std::string_view bucket) const;

  ClientOptions options_;
  std::string host_;  // endpoint host[:port] without the scheme's default port
  Signer signer_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace repositories::s3
