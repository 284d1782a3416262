/*
 * Checks the configured endpoint and turns a bucket and key into the base URL, host and path of a
 * request. NormalizeEndpoint works on the configured text; afterwards TargetFor asks
 * UseVirtualHost whether the bucket goes into the host name or into the path. That choice rests on
 * the addressing option, the kind of host and the bucket's spelling, and falls back to path style
 * whenever the bucket cannot be a host label.
 */
#include "internal/api/repositories/s3/addressing.h"

#include <cctype>

#include "internal/api/repositories/s3/client.h"
#include "internal/api/repositories/s3/sigv4.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace repositories::s3 {

bool IsIPv4(std::string_view h) {
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

// Validates "host[:port]" and returns it without the scheme's default port.
pkg::Result<std::string> NormalizeEndpoint(std::string_view ep, bool ssl) {
  auto bad = [&](std::string_view why) {
    return pkg::Fail(pkg::Sprintf("invalid endpoint %q: %s", ep, why));
  };
  if (ep.empty()) return bad("empty");
  if (ep.find("://") != std::string_view::npos) return bad("must not have a scheme");
  // Read as unsigned char, so bytes of 0x80 and above count as large values and are refused with
  // DEL, rather than being negative.
  for (unsigned char c : ep) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '\\' || c == '@' || c == '?' || c == '#' ||
        c == '%') {
      return bad("must be a host name or address with an optional port, without a path");
    }
  }
  std::string_view host = ep, port;
  if (ep.front() == '[') {
    size_t close = ep.find(']');
    // A closing bracket at index 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return bad("malformed IPv6 address");
    host = ep.substr(0, close + 1);
    std::string_view rest = ep.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("malformed port");
      port = rest.substr(1);
      // Refused here because an empty port means "no port given" from this point on.
      if (port.empty()) return bad("malformed port");
    }
  } else {
    size_t colon = ep.find(':');
    if (colon != std::string_view::npos) {
      // A second colon can only be a bare IPv6 address: "::1" has colons at 0 and 1 and is refused
      // before the empty host is noticed.
      if (ep.find(':', colon + 1) != std::string_view::npos) {
        return bad("IPv6 addresses must be written in brackets");
      }
      host = ep.substr(0, colon);
      port = ep.substr(colon + 1);
      if (port.empty()) return bad("malformed port");
    }
    if (host.empty()) return bad("empty host");
  }
  if (!port.empty()) {
    auto value = pkg::ParseInt<unsigned>(port);
    if (!value || *value == 0 || *value > 65535) {
      return bad("port must be a number from 1 to 65535");
    }
    // With TLS "host:443" becomes "host", while "host:80" keeps its port; without TLS it is the
    // other way round.
    if ((ssl && *value == 443) || (!ssl && *value == 80)) return std::string(host);
  }
  return std::string(ep);
}

std::string_view HostOnly(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    return hostport.substr(0, hostport.find(']') + 1);
  }
  return hostport.substr(0, hostport.find(':'));
}

bool IsAwsS3Host(std::string_view host) {
  auto ends = [&](std::string_view s) { return host.size() > s.size() && host.ends_with(s); };
  if (!ends(".amazonaws.com") && !ends(".amazonaws.com.cn")) return false;
  // The name must begin with the service label, so "s3.eu-west-1.amazonaws.com" matches but a host
  // that already starts with a bucket name does not.
  return host.starts_with("s3.") || host.starts_with("s3-") || host.starts_with("s3-fips.") ||
         host.starts_with("s3.dualstack.");
}

bool DnsCompatibleBucket(std::string_view b, bool ssl) {
  if (b.size() < 3 || b.size() > 63 || IsIPv4(b)) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.') return false;
    if ((i == 0 || i + 1 == b.size()) && !alnum) return false;
    // The neighbours can be read without a bounds check because the line above has already refused
    // a dot in first or last place.
    if (c == '.' && (ssl || b[i - 1] == '.' || b[i - 1] == '-' || b[i + 1] == '-')) return false;
  }
  return true;
}

bool Client::UseVirtualHost(std::string_view bucket) const {
  if (bucket.empty()) return false;
  std::string_view host = HostOnly(host_);
  // A bucket label cannot be put in front of an IP address, so these hosts get path style even
  // under kVirtualHost.
  if (host.front() == '[' || IsIPv4(host)) return false;
  switch (options_.addressing) {
    case Addressing::kPath: return false;
    case Addressing::kVirtualHost: return DnsCompatibleBucket(bucket, options_.use_ssl);
    case Addressing::kAuto:
      return IsAwsS3Host(host) && DnsCompatibleBucket(bucket, options_.use_ssl);
  }
  return false;
}

Client::Target Client::TargetFor(std::string_view bucket, std::string_view key) const {
  Target t;
  const bool vhost = UseVirtualHost(bucket);
  if (vhost) {
    t.host.reserve(bucket.size() + 1 + host_.size());
    t.host.append(bucket).append(".").append(host_);
  } else {
    t.host = host_;
  }
  t.base.reserve(8 + t.host.size());
  t.base.append(options_.use_ssl ? "https://" : "http://").append(t.host);
  t.path.reserve(2 + bucket.size() + key.size() + key.size() / 4);
  t.path.push_back('/');
  // In path style bucket "b" with key "k" gives "/b/k" and with no key "/b"; in virtual-host style
  // the same two give "/k" and "/".
  if (!vhost && !bucket.empty()) {
    AppendUriEncoded(t.path, bucket, false);
    if (!key.empty()) t.path.push_back('/');
  }
  AppendUriEncoded(t.path, key, true);
  return t;
}

}  // namespace repositories::s3
