/*
 * Decides which address counts as the client of a request. Addresses and ranges are parsed into
 * one binary form, so they are compared as bits and not as text. Parse builds the range list,
 * Contains tests one address against it, and ClientAddress tests the peer first and reads the
 * forwarding headers itself only when that peer matches.
 */
#include "pkg/api/http/chain/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "pkg/api/http/chain/request_logger.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace pkg::api::httpserver {
namespace {

struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

std::string_view StripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

std::optional<Address> ParseAddress(std::string_view text) {
  text = StripBrackets(text);
  // inet_pton needs a terminated string, which a string_view does not promise. Keeping the text
  // shorter than the zeroed buffer leaves at least one zero byte after the copy.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  // ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

}  // namespace

pkg::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const std::string& entry : entries) {
    std::string_view text = pkg::TrimBlanks(entry);
    if (text.empty()) continue;
    auto bad = [&] { return pkg::Fail(pkg::Sprintf("invalid trusted proxy %q", entry)); };
    std::string_view address = text, prefix_text;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      address = text.substr(0, slash);
      prefix_text = text.substr(slash + 1);
      if (prefix_text.empty()) return bad();
    }
    auto a = ParseAddress(address);
    if (!a) return bad();
    const int bits = a->v4 ? 32 : 128;
    int prefix = bits;
    if (!prefix_text.empty()) {
      auto [p, ec] =
          std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
      // from_chars stops at the first character that is not a digit, so "8x" is caught by
      // comparing the end pointer. It does accept a minus sign, hence the test for a negative
      // value.
      if (ec != std::errc() || p != prefix_text.data() + prefix_text.size() || prefix < 0) {
        return bad();
      }
      // A mapped IPv4 range written in IPv6 form counts its prefix from bit 96.
      if (a->v4 && address.find(':') != std::string_view::npos) prefix -= 96;
      if (prefix < 0 || prefix > bits) return bad();
    }
    out.ranges_.push_back(Range{a->bytes, a->v4, prefix});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  auto a = ParseAddress(pkg::TrimBlanks(address));
  if (!a) return false;
  for (const Range& r : ranges_) {
    if (r.v4 != a->v4) continue;
    // For a /12, one whole byte is compared and then the top four bits of the next under mask
    // 0xf0. A /0 compares nothing and matches every address of its family.
    const int whole = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.bytes.data(), a->bytes.data(), static_cast<size_t>(whole)) != 0) continue;
    if (rest != 0) {
      const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((r.bytes[whole] & mask) != (a->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress(const Request& r, const TrustedProxies& trusted) {
  if (trusted.empty()) return ClientIP(r);
  if (!trusted.Contains(r.remote_addr())) return r.remote_addr();
  // Each proxy appends the address it received the request from; several
  // header lines form one list in their order.
  std::vector<std::string_view> entries;
  for (std::string_view line : r.header().Values("X-Forwarded-For")) {
    while (true) {
      size_t comma = line.find(',');
      entries.push_back(pkg::TrimBlanks(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  std::erase_if(entries, [](std::string_view e) { return e.empty(); });
  if (!entries.empty()) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // The nearest hop is at the right end, so the walk passes over known proxies until it meets
      // an address outside the ranges.
      if (!trusted.Contains(*it)) return std::string(StripBrackets(*it));
    }
    return std::string(StripBrackets(entries.front()));
  }
  std::string_view real = pkg::TrimBlanks(r.header().Get("X-Real-Ip"));
  if (!real.empty()) return std::string(StripBrackets(real));
  return r.remote_addr();
}

}  // namespace pkg::api::httpserver
