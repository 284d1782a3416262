// TLS settings of the HTTP server: one certificate chain and its key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace pkg::api::httpserver {

// An OpenSSL server context (TLS 1.2 and later, ALPN "h2" preferred, then "http/1.1"); opaque.
class TLSContext;

// Builds the server context from a PEM certificate chain and a PEM private
// key. Errors: "tls: failed to load certificate: <reason>",
// "tls: failed to load private key: <reason>" (the reason is "key values
// mismatch ..." for a key of another certificate). The PEM texts never appear
// in an error.
Result<std::shared_ptr<TLSContext>> NewTLSContext(std::string_view cert_pem,
                                                  std::string_view key_pem);

// The PEM content of a certificate or key setting: the content of the file of
// that name, or, when no such file can be read, the setting's text itself.
std::string ReadPEMSetting(const std::string& setting);

}  // namespace pkg::api::httpserver
