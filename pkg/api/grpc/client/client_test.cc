#include "pkg/api/grpc/client/client.h"

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <thread>

#include "api_video/api_video.grpc.pb.h"

#include "devtools/platform-standin/testing/fixture.h"
#include "pkg/api/grpc/client/call.h"
#include "pkg/core/request_values.h"
#include "test/support/process.h"

namespace pkg::grpc_client {
namespace {

using standin::testing::Ids;
using standin::testing::StandInServer;
using Stub = api_video::Api::StubInterface::async_interface;

constexpr const char* kGetUserID = "/api_video.Api/GetUserIDByToken";

// ---------------------------------------------------------------------------
// Certificates made at test time.

struct KeyCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string KeyPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return Read(bio.get());
  }
  std::string CertPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    return Read(bio.get());
  }
  static std::string Read(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
  }
};

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed CA when null),
// valid for the host names in `san`.
KeyCert MakeCert(const char* cn, const KeyCert* issuer,
                 const char* san = "DNS:localhost,IP:127.0.0.1") {
  KeyCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, signer, NID_subject_alt_name, san);
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

struct Pki {
  KeyCert ca = MakeCert("test CA", nullptr);
  KeyCert server = MakeCert("standin", &ca);
  KeyCert client = MakeCert("upload-service", &ca);
  KeyCert other_ca = MakeCert("other CA", nullptr);
  KeyCert stranger = MakeCert("stranger", &other_ca);

  // A TLS server that requires a client certificate issued by `ca`.
  std::shared_ptr<::grpc::ServerCredentials> Server(const KeyCert& identity) const {
    ::grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = ca.CertPEM();
    ssl.pem_key_cert_pairs.push_back({identity.KeyPEM(), identity.CertPEM()});
    return ::grpc::SslServerCredentials(ssl);
  }

  // A TLS client entry: the client's certificate followed by the CA's.
  config::GRPCClient Entry(const std::string& host) const {
    config::GRPCClient entry;
    entry.Hosts = {host};
    entry.SSL.IsEnabled = true;
    entry.SSL.ClientCert = client.CertPEM() + ca.CertPEM();
    entry.SSL.ClientPrivateKey = client.KeyPEM();
    return entry;
  }
};

// ---------------------------------------------------------------------------

Status GetUserID(const Connection& connection, const Context& ctx = Context::Background()) {
  Stubs<api_video::Api> stubs(std::shared_ptr<const Connection>(&connection, [](auto*) {}));
  api_video::GetUserIDByTokenRequest req;
  req.set_token(Ids::kToken);
  api_video::GetUserIDByTokenResponse resp;
  return Call(ctx, stubs, &Stub::GetUserIDByToken, req, &resp);
}

// The error text of a failed call; "OK" for a success.
std::string Text(const Status& st) { return st ? "OK" : st.error().Text(); }

Context WithDeadline(std::chrono::milliseconds d) { return Context::Background().WithTimeout(d); }

TEST(New, RejectsMalformedHosts) {
  struct Case {
    std::vector<std::string> hosts;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"localhost:50051"}, ""},
      {{"10.0.0.1:1", "[::1]:443", "svc-1.internal_zone.example:8080"}, ""},
      {{}, ""},
      {{"localhost"}, R"(grpc client: malformed host "localhost": missing port)"},
      {{"localhost:"}, R"(grpc client: malformed host "localhost:": bad port)"},
      {{"a:1", "b:99999"}, R"(grpc client: malformed host "b:99999": bad port)"},
      {{":80"}, R"(grpc client: malformed host ":80": missing host)"},
      {{"two words:80"},
       R"(grpc client: malformed host "two words:80": bad character in host name)"},
      {{"a:1,b:2"}, R"(grpc client: malformed host "a:1,b:2": bad character in host name)"},
      {{"[::zz]:1"}, R"(grpc client: malformed host "[::zz]:1": bad IPv6 address)"},
      {{"dns:///x:1"}, R"(grpc client: malformed host "dns:///x:1": bad character in host name)"},
  };
  for (const auto& c : cases) {
    config::GRPCClient entry;
    entry.Hosts = c.hosts;
    auto conn = New(entry);
    if (c.error.empty()) {
      EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    } else {
      ASSERT_FALSE(conn.has_value()) << c.error;
      EXPECT_EQ(conn.error().Text(), c.error);
    }
  }
}

TEST(New, RejectsUnusableClientCertificates) {
  Pki pki;
  const std::string key = pki.client.KeyPEM();
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;
  } cases[] = {
      {"key of another certificate", pki.server.CertPEM(), key,
       "tls: private key does not match public key"},
      {"no certificate", "not a certificate", key,
       "tls: failed to find any PEM data in certificate input"},
      {"empty certificate", "", key, "tls: failed to find any PEM data in certificate input"},
      {"no key", pki.client.CertPEM(),
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    config::GRPCClient entry;
    entry.Hosts = {"127.0.0.1:1"};
    entry.SSL.IsEnabled = true;
    entry.SSL.ClientCert = c.cert;
    entry.SSL.ClientPrivateKey = c.key;
    auto conn = New(entry);
    ASSERT_FALSE(conn.has_value()) << c.name;
    EXPECT_EQ(conn.error().Text(), c.error) << c.name;
    // The key's body never shows in an error.
    EXPECT_EQ(conn.error().Text().find(key.substr(30, 40)), std::string::npos) << c.name;
  }
}

TEST(TLS, MutualTLSWithTheClientChainAsTrustPool) {
  Pki pki;
  StandInServer server(standin::testing::TestSeed(), pki.Server(pki.server));
  auto conn = New(pki.Entry(server.address()));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(10)));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto calls = server.Calls(kGetUserID);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].client_cert_cn(), "upload-service");
}

TEST(TLS, ServerOutsideTheTrustPoolFailsTheFirstCall) {
  Pki pki;
  StandInServer server(standin::testing::TestSeed(), pki.Server(pki.stranger));
  auto conn = New(pki.Entry(server.address()));
  ASSERT_TRUE(conn.has_value()) << "New does not dial";
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(10)));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("rpc error: code = Unavailable desc = "))
      << st.error().Text();
  EXPECT_TRUE(server.Calls().empty());
}

TEST(TLS, SkipVerifyAcceptsAnyServerCertificate) {
  Pki pki;
  StandInServer server(standin::testing::TestSeed(), pki.Server(pki.stranger));
  auto entry = pki.Entry(server.address());
  entry.SSL.ServerInsecureSkipVerify = true;
  auto conn = New(entry);
  ASSERT_TRUE(conn.has_value());
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(10)));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
}

TEST(TLS, HostNameIsCheckedAgainstTheServerCertificate) {
  Pki pki;
  // A certificate of the trusted CA, for another host.
  KeyCert elsewhere = MakeCert("elsewhere", &pki.ca, "DNS:elsewhere.example");
  StandInServer server(standin::testing::TestSeed(), pki.Server(elsewhere));
  auto conn = New(pki.Entry(server.address()));
  ASSERT_TRUE(conn.has_value());
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(5)));
  EXPECT_TRUE(Text(st).starts_with("rpc error: code = Unavailable desc = ")) << Text(st);
  EXPECT_TRUE(server.Calls().empty());

  // The same server passes when verification is switched off.
  auto entry = pki.Entry(server.address());
  entry.SSL.ServerInsecureSkipVerify = true;
  conn = New(entry);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(Text(GetUserID(**conn, WithDeadline(std::chrono::seconds(5)))), "OK");
}

TEST(Connection, OneHostByDNSName) {
  StandInServer server;
  config::GRPCClient entry;
  entry.Hosts = {"localhost" + server.address().substr(server.address().rfind(':'))};
  auto conn = New(entry);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)->channels().size(), 1u);
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(10)));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(server.Calls(kGetUserID).size(), 1u);
}

TEST(Connection, TwoHostsAlternateOnceBothAreReady) {
  StandInServer a, b;
  config::GRPCClient entry;
  entry.Hosts = {a.address(), b.address()};
  auto conn = New(entry);
  ASSERT_TRUE(conn.has_value());
  const auto ctx = WithDeadline(std::chrono::seconds(10));
  // Until both channels are ready, calls go to whichever is.
  for (int i = 0; i < 200 && (a.Calls().empty() || b.Calls().empty()); ++i) {
    ASSERT_TRUE(GetUserID(**conn, ctx).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(a.Calls().empty());
  ASSERT_FALSE(b.Calls().empty());
  std::string order;
  for (int i = 0; i < 10; ++i) {
    const size_t before = a.Calls().size();
    ASSERT_TRUE(GetUserID(**conn, ctx).has_value());
    order += a.Calls().size() > before ? 'a' : 'b';
  }
  EXPECT_TRUE(order == "ababababab" || order == "bababababa") << order;
}

// Proxy variables, as container platforms set them for outbound web
// traffic, are not followed: the call goes straight to the configured host
// (here they name a port where nothing listens).
TEST(Connection, ProxyVariablesAreNotFollowed) {
  StandInServer server;
  const char* kNames[] = {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
  for (const char* name : kNames) ::setenv(name, "http://127.0.0.1:9", 1);
  auto conn = New(server.Entry());
  ASSERT_TRUE(conn.has_value());
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(10)));
  for (const char* name : kNames) ::unsetenv(name);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(server.Calls(kGetUserID).size(), 1u);
}

TEST(Connection, WithoutHostsEveryCallFails) {
  auto conn = New(config::GRPCClient{});
  ASSERT_TRUE(conn.has_value());
  auto st = GetUserID(**conn);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Text(st), "rpc error: code = Unavailable desc = no addresses to connect to");
}

TEST(Connection, UnreachableHostFailsWithUnavailable) {
  std::string address;
  { address = StandInServer().address(); }  // a port nobody listens on any more
  config::GRPCClient entry;
  entry.Hosts = {address};
  auto conn = New(entry);
  ASSERT_TRUE(conn.has_value());
  auto st = GetUserID(**conn, WithDeadline(std::chrono::seconds(10)));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("rpc error: code = Unavailable desc = "))
      << st.error().Text();
}

TEST(Call, ErrorTextUsesCanonicalCodeNames) {
  const std::pair<::grpc::StatusCode, const char*> cases[] = {
      {::grpc::StatusCode::CANCELLED, "Canceled"},
      {::grpc::StatusCode::UNKNOWN, "Unknown"},
      {::grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {::grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {::grpc::StatusCode::NOT_FOUND, "NotFound"},
      {::grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {::grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {::grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {::grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {::grpc::StatusCode::ABORTED, "Aborted"},
      {::grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {::grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {::grpc::StatusCode::INTERNAL, "Internal"},
      {::grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {::grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {::grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
  };
  StandInServer server;
  auto conn = New(server.Entry());
  ASSERT_TRUE(conn.has_value());
  for (const auto& [code, name] : cases) {
    server.Inject(kGetUserID, code, "the peer's words", 0, 1);
    auto st = GetUserID(**conn);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(Text(st), std::string("rpc error: code = ") + name + " desc = the peer's words");
  }
  // A code without a name (within the enumeration's range of values: 42 would
  // be outside it, which UndefinedBehaviorSanitizer reports).
  EXPECT_EQ(CodeName(static_cast<::grpc::StatusCode>(20)), "Code(20)");
}

TEST(Call, CarriesTheOutgoingMetadata) {
  StandInServer server;
  auto conn = New(server.Entry());
  ASSERT_TRUE(conn.has_value());
  const auto ctx = Context::Background().WithValue(
      kOutgoingMetadata, Metadata{{"x-request-id", "req-42"}, {"x-tenant", "t1"}});
  ASSERT_TRUE(GetUserID(**conn, ctx).has_value());
  auto calls = server.Calls(kGetUserID);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(standin::testing::MetadataValue(calls[0], "x-request-id"), "req-42");
  EXPECT_EQ(standin::testing::MetadataValue(calls[0], "x-tenant"), "t1");
}

TEST(Call, MetadataGRPCCannotSendFailsTheCallInsteadOfTheProcess) {
  StandInServer server;
  auto conn = New(server.Entry());
  ASSERT_TRUE(conn.has_value());
  const struct {
    Metadata md;
    const char* error;
  } cases[] = {
      {{{"x-request-id", "bad\x01value"}},
       R"(rpc error: code = Internal desc = header key "x-request-id" contains value with non-printable ASCII characters)"},
      {{{"X-Request-Id", "v"}},
       R"(rpc error: code = Internal desc = header key "X-Request-Id" contains illegal characters)"},
      {{{"", "v"}},
       R"(rpc error: code = Internal desc = header key "" contains illegal characters)"},
  };
  for (const auto& c : cases) {
    auto st = GetUserID(**conn, Context::Background().WithValue(kOutgoingMetadata, c.md));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(Text(st), c.error);
  }
  EXPECT_TRUE(server.Calls().empty());
  // Binary values may hold any byte.
  EXPECT_TRUE(GetUserID(**conn, Context::Background().WithValue(
                                    kOutgoingMetadata, Metadata{{"trace-bin", "\x01\x02"}}))
                  .has_value());
}

TEST(Call, ContextEndsTheCall) {
  StandInServer server;
  auto conn = New(server.Entry());
  ASSERT_TRUE(conn.has_value());

  // Already over: no call is made.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel();
  auto st = GetUserID(**conn, cancelled);
  EXPECT_EQ(Text(st), "rpc error: code = Canceled desc = context canceled");
  st = GetUserID(**conn, Context::Background().WithTimeout(std::chrono::seconds(0)));
  EXPECT_EQ(Text(st), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(server.Calls().empty());

  // Ending while the peer is still working.
  server.Inject(kGetUserID, 0, "", /*delay_ms=*/10000);
  auto [live, stop] = Context::Background().WithCancel();
  std::jthread canceller([stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop();
  });
  const auto start = std::chrono::steady_clock::now();
  st = GetUserID(**conn, live);
  EXPECT_EQ(Text(st), "rpc error: code = Canceled desc = context canceled");
  st = GetUserID(**conn, WithDeadline(std::chrono::milliseconds(100)));
  EXPECT_EQ(Text(st), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The stand-in saw both calls end early.
  for (int i = 0; i < 200; ++i) {
    auto calls = server.Calls(kGetUserID);
    if (calls.size() == 2 && calls[0].cancelled() && calls[1].cancelled()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the stand-in did not see the calls cancelled";
}

TEST(Call, ConnectionTimeoutBoundsCallsWithoutADeadline) {
  StandInServer server;
  config::GRPCClient entry = server.Entry();
  // requestTimeOut is the adapters' limit of their user lookups, not the
  // connection's: it must not bound every call.
  ASSERT_GT(entry.RequestTimeOut, std::chrono::nanoseconds(0));
  EXPECT_EQ((*New(entry))->call_timeout(), std::chrono::seconds(30)) << "no callTimeOut";
  entry.CallTimeOut = std::chrono::seconds(7);
  EXPECT_EQ((*New(entry))->call_timeout(), std::chrono::seconds(7));

  entry.CallTimeOut = std::chrono::milliseconds(200);
  auto conn = New(entry);
  ASSERT_TRUE(conn.has_value());
  server.Inject(kGetUserID, 0, "", /*delay_ms=*/10000);
  const auto start = std::chrono::steady_clock::now();
  // The request context has no deadline; the connection's applies.
  EXPECT_EQ(Text(GetUserID(**conn)), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // An earlier request deadline wins and is reported as the context's.
  EXPECT_EQ(Text(GetUserID(**conn, WithDeadline(std::chrono::milliseconds(50)))),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Call, ManyConcurrentCallsCompleteInAnyOrder) {
  StandInServer server;
  auto conn = New(server.Entry());
  ASSERT_TRUE(conn.has_value());
  ASSERT_EQ(Text(GetUserID(**conn)), "OK");  // connected
  constexpr int kSlow = 8, kFast = 32;
  // The first kSlow calls the stand-in receives are answered late.
  server.Inject(kGetUserID, 0, "", /*delay_ms=*/1500, /*times=*/kSlow);
  std::atomic<int> fast_done{0}, slow_done_before_fast{0};
  std::vector<std::string> results(kSlow + kFast);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kSlow; ++i) {
      calls.emplace_back([&, i] {
        results[i] = Text(GetUserID(**conn));
        if (fast_done.load() < kFast) ++slow_done_before_fast;
      });
    }
    for (int i = 0; i < 200 && server.Calls(kGetUserID).size() < 1 + kSlow; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < kFast; ++i) {
      calls.emplace_back([&, i] {
        results[kSlow + i] = Text(GetUserID(**conn));
        ++fast_done;
      });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r, "OK");
  EXPECT_EQ(slow_done_before_fast.load(), 0) << "the late answers did not hold up the others";
  EXPECT_EQ(server.Calls(kGetUserID).size(), 1u + kSlow + kFast);
}

// A peer that stops answering altogether: its process is paused.
TEST(Call, PausedPeerEndsByTimeoutOrHangUp) {
  standin::testing::StandInProcess peer(STANDIN_BINARY, LOCAL_SEED);
  config::GRPCClient entry;
  entry.Hosts = {peer.address()};
  // Instrumented builds answer the first call (connection set-up included)
  // several times slower: the deadline and the bounds below stretch by
  // TEST_TIME_SCALE.
  const double scale = testsupport::TimeScale();
  const auto within = std::chrono::duration<double>(3.0 * scale);
  entry.CallTimeOut =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(300) * scale);
  auto bounded = New(entry);
  entry.CallTimeOut = std::chrono::nanoseconds(0);
  auto unbounded = New(entry);  // 30 s
  ASSERT_TRUE(bounded.has_value() && unbounded.has_value());
  auto lookup = [](const Connection& c, const Context& ctx) {
    Stubs<api_video::Api> stubs(std::shared_ptr<const Connection>(&c, [](auto*) {}));
    api_video::GetUserIDByTokenRequest req;
    req.set_token("local-dev-token");
    api_video::GetUserIDByTokenResponse resp;
    return Text(Call(ctx, stubs, &Stub::GetUserIDByToken, req, &resp));
  };
  ASSERT_EQ(lookup(**bounded, Context::Background()), "OK");
  ASSERT_EQ(lookup(**unbounded, Context::Background()), "OK");

  peer.Pause();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(**bounded, Context::Background()),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, within);

  // The client's hang-up ends the call long before the 30 s bound.
  auto [ctx, hang_up] = Context::Background().WithCancel();
  std::jthread client([hang_up] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hang_up();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup(**unbounded, ctx), "rpc error: code = Canceled desc = context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, within);

  peer.Resume();
  EXPECT_EQ(lookup(**bounded, WithDeadline(std::chrono::seconds(10))), "OK");
}

}  // namespace
}  // namespace pkg::grpc_client
