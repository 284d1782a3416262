// The request loop: unreachable and silent stores, cancellation and deadlines,
// connection reuse and TLS verification.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "internal/api/repositories/s3/testing/fake_store.h"
#include "test/support/process.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ClosedPort;
using testing::FakeStore;

// Runs a Client against local endpoints that refuse, stay silent, answer or speak TLS, and checks
// what the caller gets back: success, error text, status and elapsed time. The function given to a
// FakeStore decides what goes out on the socket, and the store's request and connection counts
// show what reached it. A lower time bound shows that the client really waited, an upper one that
// it stopped on the expected signal. The TLS part talks to an openssl child process and is skipped
// when that does not come up.
TEST(ClientFaults, UnreachableStore) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(ClosedPort());
  auto client = ClientFor(endpoint);
  auto r = client->HeadBucket(pkg::Context::Background(), "b");
  ASSERT_FALSE(r.has_value());
  // Without an HTTP answer there is neither a status nor a store error code, so 0 and an empty
  // code mark a failure of the transport itself.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_TRUE(r.error().code.empty());
  EXPECT_TRUE(r.error().error.Text().starts_with("HEAD \"http://" + endpoint + "/b\": "))
      << r.error().error.Text();
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(r.error().error.Text().find("onnect"), std::string::npos) << r.error().error.Text();
}

TEST(ClientFaults, SilentStoreEndsWithTheContext) {
  FakeStore store([&](int, const std::string&, int) {
    while (!store.stopping()) std::this_thread::sleep_for(10ms);
    return false;
  });
  auto client = ClientFor(store.endpoint());

  auto limited = pkg::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client->GetBucketLocation(limited, "b");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.Text().ends_with(": context deadline exceeded"));
  // `limited` is made before `start` is read, so the measured time may fall a little short of 300
  // ms.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, testsupport::Scaled(1500ms));

  auto [ctx, cancel] = pkg::Context::Background().WithCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  r = client->GetBucketLocation(ctx, "b");
  took = std::chrono::steady_clock::now() - start;
  // Joined ahead of the ASSERT, which returns from the test on failure: destroying a thread that
  // is still joinable ends the whole process.
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.Text().ends_with(": context canceled"));
  // Woken at once: waiting for the next one-second poll would take over 1.2 s.
  EXPECT_LT(took, testsupport::Scaled(900ms));
}

TEST(ClientFaults, EnvironmentProxiesAreNotUsed) {
  // A proxy named by the environment never sees a request; the store does.
  FakeStore proxy([](int fd, const std::string&, int) {
    // A 502 makes a detour visible twice: HeadBucket would fail and the proxy's count would leave
    // 0.
    FakeStore::Answer(fd, 502, "");
    return true;
  });
  FakeStore store([](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 200, "");
    return true;
  });
  const std::string url = "http://" + proxy.endpoint();
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, url.c_str(), 1);
  }
  auto head = ClientFor(store.endpoint())->HeadBucket(pkg::Context::Background(), "b");
  // The environment belongs to the whole process, so the names are cleared before the checks and
  // later tests do not inherit them.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  EXPECT_TRUE(head.has_value()) << head.error().error.Text();
  EXPECT_EQ(proxy.requests(), 0);
  EXPECT_EQ(store.requests(), 1);
}

TEST(ClientFaults, EveryRequestHasATimeLimit) {
  // A store that accepts and never answers: each operation ends at the
  // client's limit, retries included; completion has its own, longer limit.
  FakeStore silent([&](int, const std::string&, int) {
    while (!silent.stopping()) std::this_thread::sleep_for(10ms);
    return false;
  });
  ClientOptions o = ClientFor(silent.endpoint())->options();
  o.request_timeout = 300ms;
  // Three times the general limit, so the table below can tell which of the two applied: a
  // completion cut off at 300 ms would miss its lower bound of 890 ms.
  o.complete_timeout = 900ms;
  auto client = *Client::New(o);
  auto bg = pkg::Context::Background();
  struct Case {
    std::string name;
    std::function<bool()> op;  // true on success
    std::chrono::milliseconds limit;
  } cases[] = {
      {"create", [&] { return client->CreateMultipartUpload(bg, "b", "k", "", {}).has_value(); },
       300ms},
      {"list parts", [&] { return client->ListParts(bg, "b", "k", "u", 0).has_value(); }, 300ms},
      {"abort", [&] { return client->AbortMultipartUpload(bg, "b", "k", "u").has_value(); }, 300ms},
      {"complete",
       [&] {
         return client
             ->CompleteMultipartUpload(bg, "b", "k", "u", {{.etag = "e", .part_number = 1}})
             .has_value();
       },
       900ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.op());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.limit - 10ms);
    EXPECT_LT(took, c.limit + testsupport::Scaled(1000ms));
  }
  // A caller's shorter deadline still wins.
  auto start = std::chrono::steady_clock::now();
  // The bound of 800 ms, before scaling, lies under the 900 ms completion limit, so ending at the
  // client's own limit would not pass.
  EXPECT_FALSE(client->CompleteMultipartUpload(bg.WithTimeout(100ms), "b", "k", "u", {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Scaled(800ms));
}

TEST(ClientFaults, ConnectionsAreReused) {
  FakeStore store([](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 200, "<LocationConstraint>dc1</LocationConstraint>");
    return true;
  });
  auto client = ClientFor(store.endpoint());
  for (int i = 0; i < 5; ++i) {
    auto r = client->GetBucketLocation(pkg::Context::Background(), "b");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "dc1");
  }
  EXPECT_EQ(store.requests(), 5);
  // The calls run one after another, so the connection is free again before the next request; a
  // client that reconnected each time would show 5 here.
  EXPECT_EQ(store.connections(), 1);
}

// A TLS server with a self-signed certificate (openssl s_server), answering
// every GET with a status page.
class TlsServer {
 public:
  // Generates key and certificate, then starts the server as a child. If openssl fails, pid_ stays
  // -1, ok() is false and the test is skipped.
  TlsServer() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/s3-tls-XXXXXX";
    dir_ = mkdtemp(dir);
    std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    port_ = ClosedPort();
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_), cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept",
             ("127.0.0.1:" + port).c_str(), "-cert", cert.c_str(), "-key", key.c_str(), nullptr);
      // Reached only when execlp fails. _exit ends the child at once, without running the exit
      // handlers it inherited from the test process.
      _exit(127);
    }
    // Waits at most 100 x 20 ms, about 2 s plus the probes, and stops at the first accepted
    // connection. Running out of tries is not reported here; ok() probes again.
    for (int i = 0; i < 100 && !Listening(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~TlsServer() {
    // The check matters: kill with a pid of -1 would signal every process this user may signal.
    // waitpid then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return pid_ > 0 && Listening(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool Listening() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return up;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(ClientTls, CertificateVerificationSwitch) {
  TlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl s_server is not available";
  auto make = [&](bool skip_verify) {
    ClientOptions o;
    o.endpoint = server.endpoint();
    o.use_ssl = true;
    o.insecure_skip_verify = skip_verify;
    o.region = "dc1";
    // With no retries a refused handshake is reported after one attempt, without back-off.
    o.retry.max_retries = 0;
    return *Client::New(o);
  };
  // Verified: the self-signed certificate is refused before any request.
  auto refused = make(false)->GetBucketLocation(pkg::Context::Background(), "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().error.Text().starts_with("GET \"https://" + server.endpoint()))
      << refused.error().error.Text();
  EXPECT_NE(refused.error().error.Text().find("certificate"), std::string::npos)
      << refused.error().error.Text();
  // Not verified: the TLS session is set up and the (non-S3) answer is read.
  auto answered = make(true)->GetBucketLocation(pkg::Context::Background(), "b");
  ASSERT_FALSE(answered.has_value());
  // Getting as far as parsing the body proves that the handshake succeeded; the status page is
  // simply not the XML the operation expects.
  EXPECT_TRUE(answered.error().error.Text().starts_with("GetBucketLocation: malformed reply"))
      << answered.error().error.Text();
}

}  // namespace
}  // namespace repositories::s3
