// The client address of a request behind reverse proxies. Forwarding headers
// (X-Forwarded-For, X-Real-Ip) are written by whoever sends the request, so
// they are believed only from peers the operator names as trusted proxies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

// A set of addresses and CIDR ranges, IPv4 and IPv6 ("10.0.0.1",
// "10.0.0.0/8", "fd00::/8", "::1"). An IPv4 address written in IPv6 form
// ("::ffff:10.0.0.1") counts as the IPv4 address.
class TrustedProxies {
 public:
  // Fails with `invalid trusted proxy "<entry>"` for an entry that is neither
  // an address nor a range. Blank entries are skipped.
  static pkg::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool empty() const { return ranges_.empty(); }
  // Whether `address` (an IP literal, IPv6 without brackets) lies in a range.
  bool Contains(std::string_view address) const;

 private:
  struct Range {
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
    bool v4 = false;
    int prefix = 0;  // leading bits that must match
  };
  std::vector<Range> ranges_;
};

// The client address of `r`. With no trusted proxies: the first entry of
// X-Forwarded-For, else X-Real-Ip, else the peer's address (ClientIP). With
// trusted proxies: the peer's address unless the peer is trusted; from a
// trusted peer, the rightmost X-Forwarded-For entry that is not itself
// trusted (the leftmost when all are), else X-Real-Ip, else the peer's address.
std::string ClientAddress(const Request& r, const TrustedProxies& trusted);

}  // namespace pkg::api::httpserver
