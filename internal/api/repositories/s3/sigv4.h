// AWS Signature Version 4 for S3: header-signed requests and presigned URLs.
//
// The signer is built once per client and is safe for concurrent use. The
// derived signing key depends only on the day, the region and the service, so
// it is computed once per day and shared; a signature then costs one SHA-256 of
// the canonical request and one HMAC of the string to sign.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace repositories::s3 {

// Static credentials; an empty session token means none.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
};

// Appends `in` encoded per RFC 3986: every byte except the unreserved
// characters A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); "/" is kept
// as is when `keep_slash` (object keys in paths), encoded otherwise (query
// names and values).
void AppendUriEncoded(std::string& out, std::string_view in, bool keep_slash);
std::string UriEncode(std::string_view in, bool keep_slash);
// Reverses percent-encoding ("+" stays "+"); a malformed escape is kept as is.
std::string UriDecode(std::string_view in);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Lower-case hex SHA-256 of the next `size` bytes of `in`, read in chunks;
// empty when the stream ends early.
std::string Sha256Hex(std::istream& in, int64_t size);

// The hex SHA-256 of the empty payload and the marker for a payload left unsigned.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// One request as the signer sees it. Query parameters and header values are
// raw (not encoded); header names may be in any letter case.
struct SignInput {
  std::string_view method;
  // Host header value: host name or address, with ":port" unless the port is
  // the scheme's default.
  std::string_view host;
  // The request path, already URI-encoded (as sent on the wire).
  std::string_view encoded_path;
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign besides "host" (for example content-type, x-amz-date).
  std::vector<std::pair<std::string, std::string>> headers;
};

class Signer {
 public:
  using Clock = std::chrono::system_clock;

  Signer(Credentials credentials, std::string region, std::string service = "s3");

  const std::string& region() const { return region_; }
  const Credentials& credentials() const { return credentials_; }

  // Header signing. Returns the headers to add to the request: "x-amz-date",
  // "x-amz-content-sha256" (= `payload_hash`), "x-amz-security-token" when a
  // session token is set, and "authorization". `in.headers` must not contain
  // them already.
  std::vector<std::pair<std::string, std::string>> SignHeaders(const SignInput& in,
                                                               std::string_view payload_hash,
                                                               Clock::time_point now) const;

  // Query signing. Returns the full encoded query string (without "?") that
  // makes the URL valid for `expires_seconds` from `now`: the request's own
  // parameters and the X-Amz-* parameters, ending in X-Amz-Signature. Headers
  // in `in.headers` are bound into the signature: the request must later carry
  // them with exactly these values.
  std::string PresignQuery(const SignInput& in, int64_t expires_seconds,
                           Clock::time_point now) const;
  // The same, appended to `out` (for example after "<base><path>?").
  void AppendPresignQuery(std::string& out, const SignInput& in, int64_t expires_seconds,
                          Clock::time_point now) const;

 private:
  // The day's signing key, kept as the two HMAC states that it yields (key
  // XOR ipad and key XOR opad already absorbed); defined in the .cc file.
  struct DayKey;
  // The signing key of the day of `now`, cached per day (the region and the
  // service are fixed per signer).
  std::shared_ptr<const DayKey> KeyFor(Clock::time_point now) const;
  // Appends the hex signature of the canonical request to `out`.
  void AppendSignature(std::string& out, std::string_view canonical_request,
                       std::string_view amz_date, std::string_view scope, const DayKey& key) const;

  Credentials credentials_;
  std::string region_;
  std::string service_;
  mutable std::atomic<std::shared_ptr<const DayKey>> day_key_;
};

}  // namespace repositories::s3
