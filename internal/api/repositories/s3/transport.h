// The request loop under every operation of the Client: one request as the
// operations describe it, its answer, and the header checks they share. The
// loop itself (connection pool, signing, retries with back-off, cancellation
// and deadlines) is in transport.cc.
#pragma once

#include <chrono>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/repositories/s3/client.h"

namespace repositories::s3 {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Client::Request {
  std::string_view op;  // operation name, for messages
  std::string_view method;
  std::string_view bucket;
  std::string_view key;
  Headers query;    // raw names and values
  Headers headers;  // signed, names in lower case
  std::string_view body;
  bool has_body = false;
  std::istream* stream = nullptr;
  int64_t stream_size = 0;
  // Code of a bodiless 404 answer (HEAD requests carry no error document).
  std::string_view not_found_code = "NotFound";
  // Time limit of the whole request with its retries; zero means the
  // client's request_timeout.
  std::chrono::milliseconds timeout{0};
};

struct Client::Response {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;

  std::string_view Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

// An HTTP token (RFC 9110), usable as a header name.
bool IsToken(std::string_view s);
// A header value without CR, LF or NUL.
bool SafeHeaderValue(std::string_view v);

}  // namespace repositories::s3
