#include "pkg/api/grpc/client/client.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>

#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace pkg::grpc_client {
namespace {

constexpr const char* kRoundRobin = R"({"loadBalancingConfig": [{"round_robin":{}}]})";

// Why `host` is not "host:port", or empty when it is. The host part is a DNS
// name, an IPv4 address or a bracketed IPv6 address; the port is decimal.
std::string_view HostProblem(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return "missing port";
  const std::string_view name = host.substr(0, colon);
  const std::string_view port = host.substr(colon + 1);
  if (!pkg::ParseInt<uint16_t>(port)) return "bad port";
  if (name.empty()) return "missing host";
  if (name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return "bad IPv6 address";
    const std::string literal(name.substr(1, name.size() - 2));
    in6_addr addr;
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return "bad IPv6 address";
    return {};
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return "bad character in host name";
  }
  return {};
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Refuses encrypted keys instead of prompting on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

std::string ReadBio(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The client identity and trust pool of a TLS entry, re-encoded as PEM.
struct TLSMaterial {
  std::string chain;  // every certificate of ssl.client.cert, in order
  std::string key;
};

Result<TLSMaterial> ParseTLS(const std::string& cert_pem, const std::string& key_pem) {
  TLSMaterial out;
  std::vector<X509Ptr> certs;
  {
    BioPtr in(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    while (X509* x = PEM_read_bio_X509(in.get(), nullptr, NoPassword, nullptr))
      certs.emplace_back(x);
  }
  ERR_clear_error();
  if (certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");

  KeyPtr key;
  {
    BioPtr in(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassword, nullptr));
  }
  ERR_clear_error();
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }

  BioPtr chain(BIO_new(BIO_s_mem()));
  for (const auto& c : certs) PEM_write_bio_X509(chain.get(), c.get());
  out.chain = ReadBio(chain.get());
  BioPtr pkey(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(pkey.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail("tls: cannot encode the private key");
  }
  out.key = ReadBio(pkey.get());
  return out;
}

Result<std::shared_ptr<::grpc::ChannelCredentials>> Credentials(const config::GRPCClientSSL& ssl) {
  if (!ssl.IsEnabled) return ::grpc::InsecureChannelCredentials();
  auto material = ParseTLS(ssl.ClientCert, ssl.ClientPrivateKey);
  if (!material) return Fail(material.error());

  namespace tls = ::grpc::experimental;
  // The client's own chain is the trust pool for the server's certificate.
  auto provider = std::make_shared<tls::StaticDataCertificateProvider>(
      material->chain, std::vector<tls::IdentityKeyCertPair>{{material->key, material->chain}});
  tls::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  if (ssl.ServerInsecureSkipVerify) {
    options.set_verify_server_certs(false);
    options.set_certificate_verifier(std::make_shared<tls::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
  } else {
    options.set_certificate_verifier(std::make_shared<tls::HostNameCertificateVerifier>());
  }
  auto creds = tls::TlsCredentials(options);
  if (!creds) return Fail("tls: cannot create channel credentials");
  return creds;
}

}  // namespace

size_t Connection::Pick() const {
  const size_t n = channels_.size();
  if (n == 0) return kNone;
  if (n == 1) return 0;
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (channels_[i]->GetState(/*try_to_connect=*/true) == GRPC_CHANNEL_READY) return i;
  }
  return start;
}

Result<std::shared_ptr<const Connection>> New(const config::GRPCClient& entry) {
  for (const auto& host : entry.Hosts) {
    if (auto problem = HostProblem(host); !problem.empty()) {
      return Fail(Sprintf("grpc client: malformed host %q: %s", host, problem));
    }
  }
  auto creds = Credentials(entry.SSL);
  if (!creds) return Fail(creds.error());

  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  const bool multi = entry.Hosts.size() > 1;
  for (const auto& host : entry.Hosts) {
    ::grpc::ChannelArguments args;
    // Configured peers are reached directly: gRPC would otherwise send the
    // calls to a proxy named by http_proxy/https_proxy/grpc_proxy, variables
    // that container platforms often set for outbound web traffic (the S3
    // clients go direct as well).
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    const std::string target = "dns:///" + host;
    if (multi) {
      args.SetServiceConfigJSON(kRoundRobin);
      channels.push_back(::grpc::experimental::CreateCustomChannelWithInterceptors(
          target, *creds, args, MultiHostInterceptors()));
    } else {
      channels.push_back(::grpc::CreateCustomChannel(target, *creds, args));
    }
  }
  const auto timeout = entry.CallTimeOut > std::chrono::nanoseconds::zero()
                           ? entry.CallTimeOut
                           : std::chrono::nanoseconds(Connection::kDefaultCallTimeout);
  return std::make_shared<const Connection>(std::move(channels), timeout);
}

}  // namespace pkg::grpc_client
