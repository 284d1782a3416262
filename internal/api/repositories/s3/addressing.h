// Where a request to the store goes: the endpoint's validation and the choice
// between path-style and virtual-host addressing.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace repositories::s3 {

// Validates "host[:port]" (no scheme, path or user part; IPv6 in brackets)
// and returns it without the scheme's default port. Fails with
// `invalid endpoint "<ep>": <why>`.
pkg::Result<std::string> NormalizeEndpoint(std::string_view ep, bool ssl);

// The host part of "host[:port]", brackets of an IPv6 literal kept.
std::string_view HostOnly(std::string_view hostport);

// A dotted-quad address ("10.0.0.1").
bool IsIPv4(std::string_view host);

// One of the AWS S3 endpoint host names, which serve virtual-host requests.
bool IsAwsS3Host(std::string_view host);

// Whether a bucket name can be the first label of a host name (over TLS a dot
// would break the wildcard certificate, so dotted names are refused there).
bool DnsCompatibleBucket(std::string_view bucket, bool ssl);

}  // namespace repositories::s3
