/*
 * Builds the OpenSSL server context from PEM text and chooses each connection's protocol during
 * its handshake. The certificate is loaded first, then the key, then the pair is checked; a
 * failure at one of these steps returns an error instead of a context. A separate helper turns a
 * setting into the PEM text.
 */
#include "pkg/api/http/transport/tls.h"

#include <openssl/ssl.h>

#include <fstream>
#include <iterator>

#include "pkg/api/http/transport/tls_context.h"

namespace pkg::api::httpserver {

namespace {

// Picks "h2" when the client offers it, else "http/1.1"; a client that
// offers only other protocols continues without ALPN (HTTP/1.1).
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Each name follows its length byte (2 for h2, 8 for http/1.1), in order of preference. Static
  // because the selected name points into this array and OpenSSL reads it after the callback
  // returns.
  static const unsigned char kProtocols[] = {2,   'h', '2', 8,   'h', 't',
                                             't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<TLSContext>> NewTLSContext(std::string_view cert_pem,
                                                  std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  auto tls = std::make_shared<TLSContext>();
  boost::system::error_code ec;
  tls->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       ec);
  SSL_CTX_set_min_proto_version(tls->ctx.native_handle(), TLS1_2_VERSION);
  tls->ctx.use_certificate_chain(boost::asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Fail("tls: failed to load certificate: " + ec.message());
  // Needs the certificate already loaded: OpenSSL compares the key with it here, so a mismatch can
  // surface as this error.
  tls->ctx.use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem,
                           ec);
  if (ec) return Fail("tls: failed to load private key: " + ec.message());
  if (SSL_CTX_check_private_key(tls->ctx.native_handle()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(tls->ctx.native_handle(), SelectALPN, nullptr);
  return tls;
}

std::string ReadPEMSetting(const std::string& setting) {
  // Inline PEM text does not open as a file and is returned unchanged below; an empty file gives
  // an empty string.
  std::ifstream in(setting, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) return content;
  }
  return setting;
}

}  // namespace pkg::api::httpserver
